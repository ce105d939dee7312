/*
 * Shifts a UTC instant by the zone's fixed offset, then splits it into std::tm fields with chrono
 * calendar arithmetic.
 */
#include "base/kst.h"

#include <chrono>

namespace bv {

FixedZone kstLocation() {
  return {"KST", 9 * 3600};
}

std::tm kstTime(TimePoint t) {
  using namespace std::chrono;
  // Shifting before the day split moves the date too: 15:30 UTC on 31 December becomes 00:30 on 1
  // January, tm_yday 0.
  auto shifted = floor<seconds>(t) + seconds(kstLocation().offsetSeconds);
  // Rounds down even before 1970, so the time of day is never negative.
  auto day = floor<days>(shifted);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{shifted - day};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(hms.hours().count());
  tm.tm_min = static_cast<int>(hms.minutes().count());
  tm.tm_sec = static_cast<int>(hms.seconds().count());
  tm.tm_wday = static_cast<int>(weekday{day}.c_encoding());
  tm.tm_yday = static_cast<int>((day - sys_days{ymd.year() / January / 1}).count());
  return tm;
}

std::tm kstNow(Clock& clock) {
  return kstTime(clock.now());
}

}  // namespace bv
