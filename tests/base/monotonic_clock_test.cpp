// The clock of deadlines and tickers, for real: its timers, waits and
// deadlines end when the time has passed.
#include "base/monotonic_clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "gtest/gtest.h"

namespace bv {
namespace {

using namespace std::chrono_literals;

TEST(MonotonicClock, TimersWaitsAndDeadlinesEndWhenTheirTimeHasPassed) {
  Clock& clock = monotonicClock();
  TimePoint start = clock.now();

  Event early, late;
  clock.after(start + 30ms, [&] { early.set(); });
  // The hour-long timer must still be pending when it is cancelled below. Its callback holds a
  // reference to a local event, so it must not run after the test has returned.
  uint64_t never = clock.after(start + 1h, [&] { late.set(); });
  ASSERT_EQ(early.wait(Context(), 10s, clock), WaitResult::kEvent);
  // Only lower bounds are checked, since a busy machine may wake a waiter late.
  EXPECT_GE(clock.now() - start, 30ms);
  EXPECT_TRUE(clock.cancelTimer(never));
  EXPECT_FALSE(late.isSet());

  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(m);
  TimePoint waitStart = clock.now();
  // The predicate is never true, so only the deadline can end this wait, and false reports that.
  EXPECT_FALSE(clock.waitUntil(lk, cv, waitStart + 20ms, [] { return false; }));
  EXPECT_GE(clock.now() - waitStart, 20ms);
  lk.unlock();

  TimePoint ctxStart = clock.now();
  auto [ctx, cancel] = withTimeout(Context(), 20ms, clock);
  Event none;
  // The wait has no limit of its own, so the context's 20ms deadline must end it.
  EXPECT_EQ(none.wait(ctx, std::nullopt, clock), WaitResult::kCancelled);
  EXPECT_TRUE(is(ctx.err(), errDeadlineExceeded()));
  EXPECT_GE(clock.now() - ctxStart, 20ms);
  cancel();
}

}  // namespace
}  // namespace bv
