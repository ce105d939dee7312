// Console control events. The test program takes a console of its own, so
// the events it raises reach no other process (not even the one that
// started the tests).
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "app/signals.h"
#include "base/context.h"
#include "gtest/gtest.h"
#include "signals_support.h"
#include "support/platform.h"

namespace bv {
namespace {

constexpr auto kPatience = std::chrono::seconds(5);

std::atomic<int> gPreviousHandlerHits{0};
BOOL WINAPI previousHandler(DWORD) {
  ++gPreviousHandlerHits;
  return TRUE;  // handled: the default handler would end the process
}

// Events arrive on a thread of the system's: wait for an effect.
bool eventually(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class ConsoleSignalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::FreeConsole();
    ownConsole_ = ::AllocConsole() != FALSE;
  }
  void SetUp() override {
    ASSERT_TRUE(ownConsole_) << "the test program could not get a console of its own";
    gPreviousHandlerHits = 0;
    ASSERT_TRUE(::SetConsoleCtrlHandler(previousHandler, TRUE));
  }
  void TearDown() override { ::SetConsoleCtrlHandler(previousHandler, FALSE); }

  static void raise(DWORD event) { ASSERT_TRUE(::GenerateConsoleCtrlEvent(event, 0)); }

  static inline bool ownConsole_ = false;
};

TEST_F(ConsoleSignalTest, CtrlCCallsBackOnceOnItsOwnThreadThenRestoresPreviousHandling) {
  Event called;
  std::atomic<int> calls{0};
  std::atomic<bool> onTestThread{false};
  auto testThread = std::this_thread::get_id();
  auto release = notifySignals([&] {
    onTestThread = std::this_thread::get_id() == testThread;
    ++calls;
    called.set();
  });

  ASSERT_NO_FATAL_FAILURE(raise(CTRL_C_EVENT));
  ASSERT_EQ(called.wait(Context(), kPatience), WaitResult::kEvent);
  EXPECT_FALSE(onTestThread.load());

  // A later event is absorbed: a second registration sees it, the first
  // does not call again.
  Event second;
  auto releaseSecond = notifySignals([&] { second.set(); });
  ASSERT_NO_FATAL_FAILURE(raise(CTRL_C_EVENT));
  ASSERT_EQ(second.wait(Context(), kPatience), WaitResult::kEvent);
  releaseSecond();
  release();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(gPreviousHandlerHits.load(), 0);

  // No registration remains: the previous handling is back.
  ASSERT_NO_FATAL_FAILURE(raise(CTRL_C_EVENT));
  EXPECT_TRUE(eventually([] { return gPreviousHandlerHits.load() == 1; }));
  EXPECT_EQ(calls.load(), 1);
  release();  // a second release does nothing
}

TEST_F(ConsoleSignalTest, CtrlBreakInterruptsToo) {
  BV_SKIP_UNDER_WINE("Wine cannot raise Ctrl+Break for a console");
  Event called;
  auto release = notifySignals([&] { called.set(); });
  ASSERT_NO_FATAL_FAILURE(raise(CTRL_BREAK_EVENT));
  EXPECT_EQ(called.wait(Context(), kPatience), WaitResult::kEvent);
  release();
  EXPECT_EQ(gPreviousHandlerHits.load(), 0);
}

TEST_F(ConsoleSignalTest, ReleaseFromInsideTheCallback) {
  sigtest::releaseFromInsideTheCallback([] { raise(CTRL_C_EVENT); }, kPatience);
  EXPECT_TRUE(eventually([] { return gPreviousHandlerHits.load() == 1; }));
}

}  // namespace
}  // namespace bv
