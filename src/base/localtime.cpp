#include "base/localtime.h"

#include <chrono>
#include <cstdio>

namespace bv {

namespace {

// Days from 1970-01-01 to the civil date.
int64_t daysFromCivil(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count();
}

// The zone's offset east of UTC at that moment, in seconds: the local
// wall-clock time read as if it were UTC, minus the instant.
int64_t zoneOffset(const std::tm& tm, int64_t secs) {
  int64_t wall = daysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                               static_cast<unsigned>(tm.tm_mday)) *
                     86400 +
                 tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  return wall - secs;
}

}  // namespace

std::string formatLocalTime(TimePoint t, LocalTimeFormat format) {
  int64_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm = localTime(static_cast<std::time_t>(secs));
  const char* pattern = format == LocalTimeFormat::kLog     ? "%04d/%02d/%02d %02d:%02d:%02d"
                        : format == LocalTimeFormat::kStamp ? "%04d%02d%02d%02d%02d%02d"
                                                            : "%04d-%02d-%02dT%02d:%02d:%02d";
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, pattern, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, n > 0 ? static_cast<size_t>(n) : 0);
  if (format != LocalTimeFormat::kRFC3339) return out;
  int64_t offset = zoneOffset(tm, secs);
  auto minutes = static_cast<int>((offset < 0 ? -offset : offset) / 60);
  if (minutes == 0) return out + "Z";
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out + buf;
}

}  // namespace bv
