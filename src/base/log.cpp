#include "base/log.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/localtime.h"
#include "base/log_file.h"

namespace bv {

namespace {

// Lives as long as the process: lines may come from any thread until the
// very end, so it is never destroyed.
LogWriter& logWriter() {
  static LogWriter* writer = new LogWriter();
  return *writer;
}

}  // namespace

std::string logTimestamp() {
  return formatLocalTime(std::chrono::system_clock::now(), LocalTimeFormat::kLog) + " ";
}

void logLine(std::string_view message) noexcept {
  static std::mutex mu;
  std::string line;
  try {
    line = logTimestamp();
    line.append(message);
    if (line.back() != '\n') line += '\n';
  } catch (...) {
    line.clear();
  }
  std::string_view out = line.empty() ? message : std::string_view(line);
  {
    std::lock_guard<std::mutex> lock(mu);
    std::fwrite(out.data(), 1, out.size(), stderr);
    if (line.empty()) std::fputc('\n', stderr);
    std::fflush(stderr);
    // Inside the lock: the file has the lines in the order of stderr.
    if (!line.empty()) logWriter().add(line);
  }
}

void attachLogFile(const std::string& folder) noexcept {
  try {
    logWriter().attach(LogFile(folder));
  } catch (...) {
  }
}

void closeLogFile() noexcept {
  logWriter().flush(std::chrono::seconds(2));
  logWriter().stop();
}

}  // namespace bv
