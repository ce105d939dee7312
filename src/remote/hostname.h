// The PC's host name, as the enrolment sends it.
#pragma once

#include <string>

#include "base/error.h"

namespace bv {

Result<std::string> hostName();

}  // namespace bv
