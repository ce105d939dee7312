// The PC's local time zone: the platform's conversion behind a small seam
// (localtime_r / localtime_s), and the one formatter of local times.
#pragma once

#include <ctime>
#include <string>

#include "base/context.h"

namespace bv {

std::tm localTime(std::time_t t);

enum class LocalTimeFormat {
  kLog,      // 2026/12/15 20:17:52 (the log's line prefix, without its space)
  kStamp,    // 20261215201752 (file-name stamps)
  kRFC3339,  // 2026-12-15T20:17:52+09:00, or Z where the zone is UTC
};

// The time in the PC's local zone, whole seconds.
std::string formatLocalTime(TimePoint t, LocalTimeFormat format);

}  // namespace bv
