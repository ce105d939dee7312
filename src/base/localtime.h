// The PC's local time zone, behind a small seam (localtime_r / localtime_s).
#pragma once

#include <ctime>

namespace bv {

std::tm localTime(std::time_t t);

}  // namespace bv
