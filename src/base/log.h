// One line per event on standard error, prefixed with the local date and
// time as "YYYY/MM/DD hh:mm:ss ". Never hand a secret to these functions.
#pragma once

#include <string>
#include <string_view>

namespace bv {

void logLine(std::string_view message);
// The prefix for the current local time, "YYYY/MM/DD hh:mm:ss ".
std::string logTimestamp();

}  // namespace bv
