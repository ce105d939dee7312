#include "base/log.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/localtime.h"

namespace bv {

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
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(out.data(), 1, out.size(), stderr);
  if (line.empty()) std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace bv
