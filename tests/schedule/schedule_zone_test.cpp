/*
 * Checks that schedule times follow Korea's clock whatever zone the computer is set to. One test
 * takes the Korea time helpers across a year's end; the other changes the process's local zone and
 * expects the same block at the same instant.
 */
#include <string>
#include <vector>

#include "base/kst.h"
#include "base/localtime.h"
#include "gtest/gtest.h"
#include "schedule/local_zone.h"
#include "schedule/schedule_fixture.h"

namespace bv {
namespace {

using stest::kst;
using stest::Queued;

TEST(KoreaZone, AFixedZoneNineHoursEast) {
  FixedZone zone = kstLocation();
  EXPECT_EQ(zone.name, "KST");
  // 9 * 3600 seconds.
  EXPECT_EQ(zone.offsetSeconds, 32400);
  bvtest::FakeClock clock{kst(2025, 12, 31, 23, 59, 59)};
  std::tm now = kstNow(clock);
  EXPECT_EQ(now.tm_year, 125);
  // tm_yday counts from 0, so 364 is the last day of a 365-day year; one second later year, month
  // and day all roll over.
  EXPECT_EQ(now.tm_yday, 364);
  EXPECT_EQ(now.tm_hour, 23);
  clock.advance(std::chrono::seconds(1));
  now = kstNow(clock);
  EXPECT_EQ(now.tm_year, 126);
  EXPECT_EQ(now.tm_mon, 0);
  EXPECT_EQ(now.tm_mday, 1);
  EXPECT_EQ(now.tm_yday, 0);
  EXPECT_EQ(now.tm_wday, 4);
}

class ForeignZoneTest : public stest::ScheduleTest {
 protected:
  // gtest calls this after a failed assertion too, so a zone set by the test does not stay for the
  // next one.
  void TearDown() override {
    stest::setLocalZone("");
    ScheduleTest::TearDown();
  }
};

TEST_F(ForeignZoneTest, APCOutsideKoreaRunsBlocksAtKoreaTime) {
  activate();
  store(R"({"enable":true,"blocks":[{"start_hour":8,"start_min":30,"weekdays":8}]})");
  // POSIX zone strings count westward: EST5 is five hours behind UTC, KST-9 nine ahead.
  for (const char* zone : {"EST5", "UTC0", "KST-9", "NZST-12"}) {
    SCOPED_TRACE(zone);
    stest::setLocalZone(zone);
    // 08:30 on Wednesday in Korea is 18:30 on Tuesday five hours west of UTC.
    if (std::string(zone) == "EST5") {
      std::tm local = localTime(std::chrono::system_clock::to_time_t(kst(2025, 3, 5, 8, 30)));
      EXPECT_EQ(local.tm_hour, 18);
      EXPECT_EQ(local.tm_wday, 2);
    }
    ScheduleMinute m = scheduleMinute(kst(2025, 3, 5, 8, 30, 4));
    EXPECT_EQ(m.stamp, "202503050830");
    EXPECT_EQ(m.weekday, 3);
    runner->tick(kst(2025, 3, 5, 8, 30, 4));
    EXPECT_EQ(takeQueued(), (std::vector<Queued>{{0, "202503050830"}}));
    // Without this tick the next zone would meet an already recorded stamp and queue nothing.
    runner->tick(kst(2025, 3, 4, 8, 30, 4));  // a Tuesday: not due, resets the stamp
    EXPECT_TRUE(takeQueued().empty());
  }
}

}  // namespace
}  // namespace bv
