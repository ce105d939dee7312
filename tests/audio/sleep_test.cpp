// The keep-awake worker's lifecycle, over a recording platform call.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "audio/sleep.h"

namespace bvtest {
namespace {

struct Call {
  bool hold;
  std::thread::id thread;
};

// Records every platform call; refuses the hold while `refuse` is set.
struct FakePlatform {
  std::mutex mu;
  std::vector<Call> calls;
  bv::Error refuse;
  bv::SleepInhibitorSlot::PlatformCall call() {
    return [this](bv::AwakeRequest request) {
      bool hold = request == bv::AwakeRequest::kHold;
      std::lock_guard<std::mutex> g(mu);
      calls.push_back({hold, std::this_thread::get_id()});
      return hold ? refuse : bv::Error();
    };
  }
  std::vector<Call> snapshot() {
    std::lock_guard<std::mutex> g(mu);
    return calls;
  }
};

TEST(SleepInhibitorRun, OneWorkerHoldsAndWithdrawsOnItsOwnThread) {
  FakePlatform platform;
  bv::SleepInhibitorSlot slot(platform.call());
  ASSERT_FALSE(slot.inhibit());
  ASSERT_FALSE(slot.inhibit());  // already held: no second worker
  ASSERT_EQ(platform.snapshot().size(), 1u);

  // Withdrawn from another thread, but by the worker that made the request.
  std::thread([&] { slot.allow(); }).join();
  auto calls = platform.snapshot();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].hold);
  EXPECT_FALSE(calls[1].hold);
  EXPECT_EQ(calls[0].thread, calls[1].thread);
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());

  slot.allow();  // none running: returns at once
  EXPECT_EQ(platform.snapshot().size(), 2u);

  ASSERT_FALSE(slot.inhibit());  // a fresh worker
  slot.allow();
  calls = platform.snapshot();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(calls[2].hold);
  EXPECT_FALSE(calls[3].hold);
}

TEST(SleepInhibitorRun, RefusedRequestIsReturnedAndLeavesNoWorker) {
  FakePlatform platform;
  platform.refuse = bv::Error::make("SetThreadExecutionState failed: access denied");
  bv::SleepInhibitorSlot slot(platform.call());
  bv::Error err = slot.inhibit();
  EXPECT_TRUE(bv::is(err, platform.refuse));
  EXPECT_EQ(platform.snapshot().size(), 1u);

  // The slot is empty again: the next attempt asks the system again, and
  // there is nothing to withdraw.
  platform.refuse = bv::Error();
  ASSERT_FALSE(slot.inhibit());
  slot.allow();
  auto calls = platform.snapshot();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[1].hold);
  EXPECT_FALSE(calls[2].hold);
}

// The worker's catch boundary: a platform call that throws is the request's
// error or a logged line, never the end of the process, and the slot takes
// the next request.
TEST(SleepInhibitorRun, APlatformCallThatThrowsFailsOnlyThatRequest) {
  std::mutex mu;
  int holds = 0;
  bool throwOnHold = true, throwOnRelease = false;
  bv::SleepInhibitorSlot slot([&](bv::AwakeRequest request) -> bv::Error {
    std::lock_guard<std::mutex> g(mu);
    if (request == bv::AwakeRequest::kHold) {
      holds++;
      if (throwOnHold) throw std::runtime_error("execution state unavailable");
    } else if (throwOnRelease) {
      throw std::bad_alloc();
    }
    return bv::Error();
  });
  testing::internal::CaptureStderr();
  bv::Error err = slot.inhibit();
  EXPECT_EQ(err ? err.message() : "", "keep-awake worker failed: execution state unavailable");

  {
    std::lock_guard<std::mutex> g(mu);
    throwOnHold = false;
    throwOnRelease = true;
  }
  ASSERT_FALSE(slot.inhibit());  // the next request gets a worker of its own
  slot.allow();                  // returns although the withdrawal threw
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("keep-awake worker failed: out of memory"), std::string::npos) << log;

  {
    std::lock_guard<std::mutex> g(mu);
    throwOnRelease = false;
  }
  ASSERT_FALSE(slot.inhibit());
  slot.allow();
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(holds, 3);
}

TEST(SleepInhibitorRun, ProcessWideRequest) {
  EXPECT_FALSE(bv::systemAwakeHeld());
  ASSERT_FALSE(bv::inhibitSleep());
  ASSERT_FALSE(bv::inhibitSleep());
  EXPECT_TRUE(bv::systemAwakeHeld());
  bv::allowSleep();
  EXPECT_FALSE(bv::systemAwakeHeld());
  bv::allowSleep();
}

}  // namespace
}  // namespace bvtest
