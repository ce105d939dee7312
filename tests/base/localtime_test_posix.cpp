// The local time with its zone offset, in zones set through TZ.
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/localtime.h"
#include "gtest/gtest.h"

namespace bv {
namespace {

using namespace std::chrono;

// Sets the process's time zone for the life of the object.
class Zone {
 public:
  explicit Zone(const char* tz) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not stay valid once the environment changes.
    if (const char* old = std::getenv("TZ")) {
      saved_ = old;
      had_ = true;
    }
    setenv("TZ", tz, 1);
    // The C library reads TZ again here, so the conversions that follow use the new zone.
    tzset();
  }
  ~Zone() {
    // An unset TZ and an empty one are different settings, so had_ decides between restoring and
    // unsetting.
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(LocalTime, RFC3339WritesTheZoneOffsetOrZ) {
  // The 789 milliseconds must be dropped, not rounded: every row expects second 56.
  TimePoint t = sys_days{2026y / 7 / 1} + hours(12) + minutes(34) + seconds(56) + milliseconds(789);
  // In St. John's winter, 03:00 less 3:30 is 23:30 the day before, so the date changes too.
  TimePoint winter = sys_days{2026y / 1 / 15} + hours(3);
  struct Case {
    const char* tz;
    TimePoint at;
    const char* want;
  } cases[] = {
      {"UTC", t, "2026-07-01T12:34:56Z"},
      {"Asia/Seoul", t, "2026-07-01T21:34:56+09:00"},
      {"Asia/Kolkata", t, "2026-07-01T18:04:56+05:30"},
      {"America/St_Johns", t, "2026-07-01T10:04:56-02:30"},
      {"America/St_Johns", winter, "2026-01-14T23:30:00-03:30"},
      {"Europe/London", winter, "2026-01-15T03:00:00Z"},
  };
  for (const Case& c : cases) {
    Zone zone(c.tz);
    EXPECT_EQ(formatLocalTime(c.at, LocalTimeFormat::kRFC3339), c.want) << c.tz;
  }
}

}  // namespace
}  // namespace bv
