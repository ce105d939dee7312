// The catch boundary: what a library throws becomes an error value with a
// plain-words reason, at the top of a thread and around each timer and
// context callback; the process and the rest of the work go on.
#include "base/guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/context.h"
#include "support/fake_clock.h"

namespace bv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct NotAnException {};

TEST(Guard, EscapesBecomeWhatFailedColonReason) {
  struct Case {
    const char* name;
    std::function<void()> fn;
    std::string want;
  };
  const Case cases[] = {
      {"nothing escapes", [] {}, ""},
      {"allocation", [] { throw std::bad_alloc(); }, "saving failed: out of memory"},
      {"library text", [] { throw std::runtime_error("stoi: no conversion"); },
       "saving failed: stoi: no conversion"},
      {"system error in words",
       [] { throw std::system_error(std::make_error_code(std::errc::permission_denied), "x"); },
       "saving failed: " + std::make_error_code(std::errc::permission_denied).message()},
      {"not an exception", [] { throw NotAnException(); }, "saving failed: an unknown failure"},
  };
  for (const Case& c : cases) {
    Error err = runGuarded("saving", c.fn);
    EXPECT_EQ(err ? err.message() : "", c.want) << c.name;
  }
}

TEST(Guard, ThreadThatThrowsEndsAloneAndLogsWhatEscaped) {
  std::atomic<bool> before{false};
  ::testing::internal::CaptureStderr();
  std::thread t = startThread("importing", [&] {
    before = true;
    throw std::length_error("vector too long");
  });
  t.join();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(before);
  EXPECT_NE(log.find("importing failed: vector too long"), std::string::npos) << log;

  // The process goes on: another thread runs as usual.
  std::atomic<int> ran{0};
  startThread("next", [&] { ran = 1; }).join();
  EXPECT_EQ(ran, 1);
}

TEST(Guard, ATimerThatThrowsDoesNotStopLaterTimersOfTheSystemClock) {
  Clock& clock = systemClock();
  std::promise<void> first, later;
  ::testing::internal::CaptureStderr();
  clock.after(clock.now(), [&] {
    first.set_value();
    throw std::runtime_error("timer boom");
  });
  clock.after(clock.now() + milliseconds(20), [&] { later.set_value(); });
  ASSERT_EQ(first.get_future().wait_for(seconds(10)), std::future_status::ready);
  ASSERT_EQ(later.get_future().wait_for(seconds(10)), std::future_status::ready);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("timer failed: timer boom"), std::string::npos) << log;

  // And the clock's waits still end at their deadline.
  EXPECT_FALSE(sleepFor(Context(), milliseconds(5)));
}

TEST(Guard, ATimerThatThrowsOnAFakeClockLeavesTheQueueUsable) {
  bvtest::FakeClock clock(TimePoint(seconds(1'700'000'000)));
  int fired = 0;
  uint64_t bad = clock.after(clock.now() + seconds(1), [] { throw std::bad_alloc(); });
  clock.after(clock.now() + seconds(2), [&] { fired++; });
  ::testing::internal::CaptureStderr();
  clock.advance(seconds(3));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(fired, 1);
  // The thrower counts as fired: cancelling it neither waits nor finds it.
  EXPECT_FALSE(clock.cancelTimer(bad));
}

TEST(Guard, ACancelCallbackThatThrowsDoesNotStopTheOthers) {
  auto [ctx, cancel] = withCancel(Context());
  int ran = 0;
  uint64_t bad = ctx.onDone([] { throw std::runtime_error("callback boom"); });
  ctx.onDone([&] { ran++; });
  ::testing::internal::CaptureStderr();
  cancel();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(ctx.done());
  EXPECT_NE(log.find("context callback failed: callback boom"), std::string::npos) << log;
  // Nothing is left firing: removing the callback returns at once.
  auto removed = std::async(std::launch::async, [&, c = ctx] { c.removeOnDone(bad); });
  EXPECT_EQ(removed.wait_for(seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace bv
