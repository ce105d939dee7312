// One line per event on standard error, prefixed with the local date and
// time as "YYYY/MM/DD hh:mm:ss ". Never hand a secret to these functions.
#pragma once

#include <string>
#include <string_view>

namespace bv {

// Never fails: a line that cannot be put together is written as it came.
void logLine(std::string_view message) noexcept;
// The prefix for the current local time, "YYYY/MM/DD hh:mm:ss ".
std::string logTimestamp();

}  // namespace bv
