// One line per event on standard error, prefixed with the local date and
// time as "YYYY/MM/DD hh:mm:ss ", and the same line in the log file
// ("agent.log" in the data folder, see log_file.h) once it is attached.
// Never hand a secret to these functions.
#pragma once

#include <string>
#include <string_view>

namespace bv {

// Never fails and never waits for a disk: the file is written by a thread
// of its own. A line that cannot be put together is written as it came.
void logLine(std::string_view message) noexcept;
// The prefix for the current local time, "YYYY/MM/DD hh:mm:ss ".
std::string logTimestamp();

// From now on the lines also go to agent.log in folder, the lines logged
// since the start first. The first call wins.
void attachLogFile(const std::string& folder) noexcept;
// Gives the log file a moment (at most two seconds) to take every line so
// far, and stops its writer: before a message box that may keep the process
// until someone answers it, and at the end.
void closeLogFile() noexcept;

}  // namespace bv
