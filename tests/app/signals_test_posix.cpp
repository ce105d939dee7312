/*
 * Raises real SIGINT and SIGTERM in the test process and checks who receives them: the callbacks
 * registered through notifySignals, or the handler that was installed before. The fixture puts a
 * counting handler in place first, so a hit count of 0 means a registration took the signal and 1
 * means the earlier handling is back. Callbacks report through an Event, which the test thread
 * waits on before it checks results.
 */
#include "app/signals.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/context.h"
#include "gtest/gtest.h"
#include "signals_support.h"

namespace bv {
namespace {

// Written inside a signal handler, hence volatile sig_atomic_t.
volatile sig_atomic_t gPreviousHandlerHits = 0;
void previousHandler(int) {
  gPreviousHandlerHits = gPreviousHandlerHits + 1;
}

// Installs previousHandler for SIGINT and SIGTERM for the test's duration.
class SignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gPreviousHandlerHits = 0;
    struct sigaction sa {};
    sa.sa_handler = previousHandler;
    sigemptyset(&sa.sa_mask);
    // The actions found here are kept so that TearDown can put them back for whatever runs next in
    // the process.
    ASSERT_EQ(::sigaction(SIGINT, &sa, &oldInt_), 0);
    ASSERT_EQ(::sigaction(SIGTERM, &sa, &oldTerm_), 0);
  }
  void TearDown() override {
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
  }

  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

// An upper limit only: a wait ends as soon as its event is set.
constexpr auto kPatience = std::chrono::seconds(5);

TEST_F(SignalTest, CallsBackOnceOnItsOwnThreadThenRestoresPreviousHandler) {
  Event called;
  std::atomic<int> calls{0};
  std::atomic<bool> onTestThread{false};
  auto testThread = std::this_thread::get_id();
  auto release = notifySignals([&] {
    onTestThread = std::this_thread::get_id() == testThread;
    ++calls;
    called.set();
  });

  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(called.wait(Context(), kPatience), WaitResult::kEvent);
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_EQ(::raise(SIGTERM), 0);
  release();  // the watcher has read everything raised before this
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(onTestThread.load());
  EXPECT_EQ(gPreviousHandlerHits, 0);

  ASSERT_EQ(::raise(SIGINT), 0);
  // No wait is needed: raise returns only after a handler run on the calling thread has returned.
  EXPECT_EQ(gPreviousHandlerHits, 1);
  EXPECT_EQ(calls.load(), 1);
  release();  // a second release does nothing
}

TEST_F(SignalTest, NewRegistrationAfterReleaseAndSideBySide) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // The callbacks hold these events by reference, so each pass releases its registrations before
    // the events go out of scope.
    Event a, b;
    auto releaseA = notifySignals([&] { a.set(); });
    auto releaseB = notifySignals([&] { b.set(); });
    ASSERT_EQ(::raise(sig), 0);
    EXPECT_EQ(a.wait(Context(), kPatience), WaitResult::kEvent);
    EXPECT_EQ(b.wait(Context(), kPatience), WaitResult::kEvent);
    releaseA();
    // The remaining registration still owns the signals.
    Event c;
    auto releaseC = notifySignals([&] { c.set(); });
    ASSERT_EQ(::raise(sig), 0);
    EXPECT_EQ(c.wait(Context(), kPatience), WaitResult::kEvent);
    releaseB();
    releaseC();
    EXPECT_EQ(gPreviousHandlerHits, 0);
  }
}

TEST_F(SignalTest, ReleaseFromInsideTheCallback) {
  sigtest::releaseFromInsideTheCallback([] { ASSERT_EQ(::raise(SIGTERM), 0); }, kPatience);
  // Of the two SIGTERMs raised, the first goes to the callback and the second, after the release,
  // to previousHandler: one hit.
  EXPECT_EQ(gPreviousHandlerHits, 1);
}

// The watcher's boundary: a callback that throws is logged, the process
// goes on, the release returns, and the next registration is called back.
TEST_F(SignalTest, ACallbackThatThrowsIsLoggedAndTheNextRegistrationIsCalled) {
  Event thrown;
  testing::internal::CaptureStderr();
  auto release = notifySignals([&] {
    thrown.set();
    throw std::runtime_error("shutdown hook failed");
  });
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(thrown.wait(Context(), kPatience), WaitResult::kEvent);
  ASSERT_EQ(::raise(SIGTERM), 0);  // absorbed by the same watcher
  // The event is set before the throw, so it does not show that the failure was logged; the
  // captured text is read only after the release returns.
  release();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("signal callback failed: shutdown hook failed"), std::string::npos) << log;

  Event called;
  auto again = notifySignals([&] { called.set(); });
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(called.wait(Context(), kPatience), WaitResult::kEvent);
  again();
  EXPECT_EQ(gPreviousHandlerHits, 0);
}

}  // namespace
}  // namespace bv
