/*
 * Checks updateWindowContains against daily windows given as start and end minutes of the Korean
 * day.
 */
#include "core/update_gate.h"

#include <chrono>

#include "gtest/gtest.h"

namespace bv {
namespace {

using namespace std::chrono;

TEST(UpdateWindowContains, UsesKoreaTimeAndHalfOpenWindows) {
  // 2026-12-15 00:00 KST is 2026-12-14 15:00 UTC.
  TimePoint midnightKst = sys_days{2026y / 12 / 14} + hours(15);
  auto at = [&](int h, int m) { return midnightKst + hours(h) + minutes(m); };
  // 240 to 300 is 04:00 to 05:00, with 05:00 itself outside. 1380 to 60 runs past midnight, so
  // 23:00 and 00:59 are inside, 01:00 and 22:59 outside. Equal ends, an end of 1440 and a negative
  // start contain nothing at the times tried.
  struct Case {
    int64_t start, end;
    int h, m;
    bool want;
  } cases[] = {
      {240, 300, 4, 0, true},   {240, 300, 4, 59, true},   {240, 300, 5, 0, false},
      {240, 300, 3, 59, false}, {1380, 60, 23, 0, true},   {1380, 60, 0, 59, true},
      {1380, 60, 1, 0, false},  {1380, 60, 22, 59, false}, {600, 600, 10, 0, false},
      {0, 1440, 0, 0, false},   {-1, 10, 0, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updateWindowContains(c.start, c.end, at(c.h, c.m)), c.want)
        << c.start << ".." << c.end << " at " << c.h << ":" << c.m;
  }
}

}  // namespace
}  // namespace bv
