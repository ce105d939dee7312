// Korea Standard Time, whatever the PC's own zone.
//
// Korea has kept standard time all year since 1988 (UTC+9, no daylight
// saving), so a fixed zone gives exactly the local times of Asia/Seoul for
// every date the agent evaluates. No time-zone database is read: Windows has
// none that C++ can read portably, and the PC's own zone plays no part.
#pragma once

#include <ctime>
#include <string_view>

#include "base/context.h"

namespace bv {

// A zone at a fixed distance east of UTC.
struct FixedZone {
  std::string_view name;
  int offsetSeconds = 0;
};

// The zone of every schedule and update-window decision: "KST", UTC+9.
FixedZone kstLocation();

// The broken-down Korea time (seconds truncated; tm_wday 0 = Sunday).
std::tm kstTime(TimePoint t);

// The clock's current time in Korea.
std::tm kstNow(Clock& clock = systemClock());

}  // namespace bv
