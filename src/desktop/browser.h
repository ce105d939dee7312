// Opening a link in the default browser.
#pragma once

#include <string>

#include "base/error.h"

namespace bv {

Error openBrowser(const std::string& url);

}  // namespace bv
