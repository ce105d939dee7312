#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/localtime.h"

namespace bv {

std::string logTimestamp() {
  std::tm tm = localTime(std::time(nullptr));
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void logLine(std::string_view message) {
  static std::mutex mu;
  std::string line = logTimestamp();
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace bv
