// Korea Standard Time, whatever the PC's own zone.
#pragma once

#include <ctime>

#include "base/context.h"

namespace bv {

// The broken-down Korea time (UTC+9; Korea keeps no daylight saving time).
std::tm kstTime(TimePoint t);

}  // namespace bv
