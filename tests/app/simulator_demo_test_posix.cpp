// The demo schedules its announcement in the minute that
// sim_schedule_minute (tools/simulator-lib.sh) picks: far enough ahead for
// the schedule to reach the agent before the minute's first seconds, named
// in Korea time whatever the machine's time zone.
#include <chrono>
#include <string>

#include "base/strings.h"
#include "gtest/gtest.h"
#include "support/tempdir.h"

namespace bv {
namespace {

bvtest::ProcessResult scheduleMinute(const std::string& now) {
  std::vector<std::string> args = {"-c", ". \"$0\" && sim_schedule_minute \"$@\"",
                                   BV_SIMULATOR_LIB_SH};
  if (!now.empty()) args.push_back(now);
  // A machine zone far from Korea's, so that only UTC+9 gives the expected
  // times.
  return bvtest::run("/bin/bash", args, {"TZ=America/Los_Angeles"});
}

TEST(SimulatorDemo, ScheduleMinuteLeavesTimeBeforeTheMinute) {
  // 1704067200 is 2024-01-01 00:00:00 UTC, 09:00 in Korea.
  struct Case {
    const char* name;
    long long now;
    const char* want;
  } cases[] = {
      {"11 s before 14:32 KST", 1704067200 + 5 * 3600 + 31 * 60 + 49, "1704087120 14:32"},
      {"10 s before", 1704067200 + 5 * 3600 + 31 * 60 + 50, "1704087120 14:32"},
      {"9 s before: the minute after", 1704067200 + 5 * 3600 + 31 * 60 + 51, "1704087180 14:33"},
      {"on the minute: the next one", 1704067200 + 5 * 3600 + 32 * 60, "1704087180 14:33"},
      {"5 s before midnight KST", 1704067200 + 14 * 3600 + 59 * 60 + 55, "1704121260 00:01"},
      {"midnight KST", 1704067200 + 15 * 3600, "1704121260 00:01"},
  };
  for (const Case& c : cases) {
    bvtest::ProcessResult r = scheduleMinute(std::to_string(c.now));
    EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, std::string(c.want) + "\n") << c.name;
  }
  // Without an argument: the machine's clock.
  bvtest::ProcessResult r = scheduleMinute("");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  long long now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  long long at = parseInt64(r.out.substr(0, r.out.find(' '))).value_or(0);
  EXPECT_EQ(at % 60, 0) << r.out;
  EXPECT_GE(at - now, 8) << r.out;
  EXPECT_LE(at - now, 70) << r.out;
}

}  // namespace
}  // namespace bv
