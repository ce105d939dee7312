/*
 * Breaks a time into local calendar fields with Windows' localtime_s, which takes the result
 * pointer first.
 */
#include <ctime>

#include "base/localtime.h"

namespace bv {

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

}  // namespace bv
