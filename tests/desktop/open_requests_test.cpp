/*
 * Checks how an activation request ends up as an opened management page or as an error box. The
 * fixture runs activationWorker on its own thread against a fake clock, with callbacks that record
 * links and boxes under one mutex. A test posts a request, waits until the worker sleeps on the
 * clock, then advances the time or marks the bootstrap ready, and finally waits in real time for
 * the recorded result. The order matters: time advanced before the worker sleeps does not count
 * towards its wait. The last test checks by itself how a server address becomes a link.
 */
#include "desktop/open_requests.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "support/agent_parts.h"
#include "support/configured_test.h"
#include "support/fake_clock.h"

namespace bv {
namespace {

using namespace std::chrono;

// Stops at the opening bracket, so a test appends the expected reason and ")" to get the full
// error.
constexpr char kWaitingTimeout[] = "서버 연결 확인이 90초 안에 완료되지 않았습니다(";

// An agent on a fake clock with a worker whose browser opener and message
// box record what they are handed. A box stays open until the test closes
// it (or the worker is stopped).
class OpenRequestTest : public bvtest::ConfiguredTest {
 protected:
  void SetUp() override {
    ConfiguredTest::SetUp();
    auto [a, err] = bvtest::openAgentParts(path, "1.0.25", cfg, clock);
    ASSERT_FALSE(err) << err.message();
    app = std::move(a);
  }

  void TearDown() override { stop(); }

  // Needs app in its final state, because the worker uses its requests and board until it ends.
  // May be called again after stop(), which leaves the thread joined.
  void start() {
    auto [c, cancelFn] = withCancel(Context());
    ctx = c;
    cancel = cancelFn;
    worker = std::thread([this] {
      activationWorker(
          app.requests(), app.board(), ctx,
          [this] { return managementPageLink(app.settings().config().serverURL); },
          [this](const std::string& url) { return recordOpen(url); },
          [this](const std::string& title, const std::string& text) { showBox(title, text); },
          kOpenRequestWait);
    });
  }

  // Cancels the worker, closes its box and waits for it to end.
  void stop() {
    // Lets TearDown call this after a test has already stopped or joined the worker.
    if (!worker.joinable()) return;
    // Cancelling comes before the boxes are released, so a worker returning from a box finds its
    // context already cancelled.
    cancel();
    {
      std::lock_guard<std::mutex> g(mu);
      // Larger than the number of boxes a test shows, so the wait in showBox ends for each of
      // them. It is not reset, so boxes shown after a later start() do not block.
      boxesClosed = 1 << 20;
    }
    cv.notify_all();
    worker.join();
  }

  // Runs on the worker's thread. The result function is copied under the lock but called after its
  // release, so it may take its time or cancel the run without holding mu. Waiters are notified
  // before it is called, so awaitOpened can return while the open is still in progress.
  Error recordOpen(const std::string& url) {
    std::function<Error()> result;
    {
      std::lock_guard<std::mutex> g(mu);
      opened.push_back(url);
      result = onOpen;
      cv.notify_all();
    }
    return result ? result() : Error();
  }

  void setOpenResult(std::function<Error()> fn) {
    std::lock_guard<std::mutex> g(mu);
    onOpen = std::move(fn);
  }

  void showBox(const std::string& title, const std::string& text) {
    std::unique_lock<std::mutex> lk(mu);
    boxes.emplace_back(title, text);
    // The box's own number, counting from 1: the second box stays open until boxesClosed is at
    // least 2. The wait gives up mu, so the test can read the boxes while one is open.
    size_t mine = boxes.size();
    cv.notify_all();
    cv.wait(lk, [&] { return boxesClosed >= mine; });
  }

  // Closes boxes in the order they were shown. Called before a box is up, it makes that later box
  // return at once.
  void closeBox() {
    std::lock_guard<std::mutex> g(mu);
    boxesClosed++;
    cv.notify_all();
  }

  // Waits (for real, with a bound) until the worker has opened n links and
  // shown n boxes in all.
  bool awaitOpened(size_t n) {
    // The limit is real time, as the fake clock moves only when told to; a worker that hangs gives
    // false after 20 seconds instead of blocking the test.
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, seconds(20), [&] { return opened.size() >= n; });
  }
  bool awaitBoxes(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, seconds(20), [&] { return boxes.size() >= n; });
  }
  std::vector<std::string> openedLinks() {
    std::lock_guard<std::mutex> g(mu);
    return opened;
  }
  std::vector<std::pair<std::string, std::string>> shownBoxes() {
    std::lock_guard<std::mutex> g(mu);
    return boxes;
  }

  // Declared before app, so it is destroyed after the parts that were built with it.
  bvtest::FakeClock clock{sys_days{year{2026} / 1 / 1}};
  bvtest::AgentParts app;
  Context ctx;
  CancelFunc cancel;
  // Must be joined before the fixture goes, since destroying a joinable std::thread terminates the
  // program; TearDown sees to it even when an ASSERT leaves a test early.
  std::thread worker;
  // Guards onOpen, opened, boxes and boxesClosed, which the test and the worker both use.
  std::mutex mu;
  std::function<Error()> onOpen;  // the opener's result (no error when empty)
  std::condition_variable cv;
  std::vector<std::string> opened;
  std::vector<std::pair<std::string, std::string>> boxes;
  size_t boxesClosed = 0;
};

TEST_F(OpenRequestTest, RequestsDuringARunAreServedTogetherAfterItsBox) {
  start();
  app.requests().requestActivation(ActivationKind::kProtocol);
  clock.awaitSleepers(1);  // the first run waits for the enrolment
  app.requests().requestActivation(ActivationKind::kProtocol);
  app.requests().requestActivation(ActivationKind::kProtocol);
  clock.advance(seconds(90));
  ASSERT_TRUE(awaitBoxes(1));
  std::string timeout = std::string(kWaitingTimeout) + "waiting for server)";
  EXPECT_EQ(shownBoxes()[0],
            std::make_pair(std::string("BELLVANE PC"), openRequestBoxText(timeout)));
  // The same text goes to the board and into the box, where openRequestBoxText wraps it.
  EXPECT_EQ(app.board().status().error, timeout);

  // While the box is open nothing else runs: the time that passes now does
  // not count against the second run.
  EXPECT_EQ(clock.sleepers(), 0);
  clock.advance(seconds(60));
  closeBox();
  clock.awaitSleepers(1);  // the second run, for both later requests
  // One second short of the limit. Had the 60 seconds spent behind the box counted, the second run
  // would have timed out by now.
  clock.advance(seconds(89));
  EXPECT_EQ(shownBoxes().size(), 1u);
  app.requests().markBootstrapReady();
  ASSERT_TRUE(awaitOpened(1));
  EXPECT_EQ(openedLinks(), std::vector<std::string>{"https://127.0.0.1:1/"});
  // Nothing is left over for a third run.
  EXPECT_FALSE(app.requests().takeActivations().any());
  stop();
  EXPECT_EQ(openedLinks().size(), 1u);
  EXPECT_EQ(shownBoxes().size(), 1u);
}

TEST_F(OpenRequestTest, RequestAfterEnrolmentOpensWithoutWaiting) {
  app.requests().markBootstrapReady();
  start();
  // Queued after the worker has started, so this also shows that a startup activation reaches a
  // worker that is already idle.
  app.requests().queueStartupActivation(ActivationKind::kProtocol);
  ASSERT_TRUE(awaitOpened(1));  // the fake clock never moves
  EXPECT_EQ(openedLinks()[0], "https://127.0.0.1:1/");
  // A second request is served as well, and again without waiting.
  app.requests().requestActivation(ActivationKind::kProtocol);
  ASSERT_TRUE(awaitOpened(2));
  EXPECT_TRUE(shownBoxes().empty());
}

TEST_F(OpenRequestTest, TimeOutWithNothingKnownSaysWaitingForServerInTheBox) {
  app.settings().setBootstrapStatus("");
  start();
  app.requests().requestActivation(ActivationKind::kProtocol);
  clock.awaitSleepers(1);
  clock.advance(seconds(90));
  ASSERT_TRUE(awaitBoxes(1));
  std::string want = std::string(kWaitingTimeout) + "서버 응답 대기 중)";
  EXPECT_EQ(shownBoxes()[0].first, "BELLVANE PC");
  EXPECT_EQ(shownBoxes()[0].second, openRequestBoxText(want));
  // The error stands as a paragraph of its own, with a blank line on either side.
  EXPECT_NE(shownBoxes()[0].second.find("\n\n" + want + "\n\n"), std::string::npos);
  EXPECT_EQ(app.board().status().error, want);
  EXPECT_TRUE(openedLinks().empty());
}

// The reason in brackets is picked in order: the board's error, then the enrolment status, then a
// fixed text. The first row sets both and expects the error; the second has only the status; the
// third has neither.
TEST_F(OpenRequestTest, WaitBootstrapReadyNamesWhatItWaitedFor) {
  struct Case {
    const char* errorText;
    const char* enrolmentStatus;
    const char* want;
  } cases[] = {
      {"broker: connection refused", "registered; waiting for server activation",
       "서버 연결 확인이 45초 안에 완료되지 않았습니다(broker: connection refused)"},
      {"", "registered; waiting for server activation",
       "서버 연결 확인이 45초 안에 완료되지 않았습니다(registered; waiting for server activation)"},
      {"", "", "서버 연결 확인이 45초 안에 완료되지 않았습니다(서버 응답 대기 중)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The board is shared by the rows, so an empty entry has to clear the error left by the row
    // before.
    app.board().setError(*c.errorText ? Error::make(c.errorText) : Error());
    app.settings().setBootstrapStatus(c.enrolmentStatus);
    auto waited = std::async(std::launch::async, [&] {
      return app.requests().waitBootstrapReady(Context(), seconds(45));
    });
    clock.awaitSleepers(1);
    clock.advance(seconds(44));
    // A zero wait only asks whether the call has returned: after 44 of 45 seconds it must still be
    // pending.
    EXPECT_EQ(waited.wait_for(milliseconds(0)), std::future_status::timeout);
    clock.advance(seconds(1));
    EXPECT_EQ(waited.get().message(), c.want);
  }

  // Cancellation ends the wait with the token's error.
  auto [c, cancelFn] = withCancel(Context());
  // The context is captured as a copy by name because C++17 lambdas cannot capture a structured
  // binding directly.
  auto cancelled = std::async(
      std::launch::async, [&, c = c] { return app.requests().waitBootstrapReady(c, seconds(45)); });
  clock.awaitSleepers(1);
  // The clock stays put here, so only the cancellation can end the wait.
  cancelFn();
  EXPECT_TRUE(is(cancelled.get(), errCanceled()));

  // Readiness releases a waiting caller, and every later one at once.
  auto released = std::async(std::launch::async, [&] {
    return app.requests().waitBootstrapReady(Context(), seconds(45));
  });
  clock.awaitSleepers(1);
  app.requests().markBootstrapReady();
  EXPECT_FALSE(released.get());
  // Marking readiness twice does no harm, and the call below returns although the clock stands
  // still.
  app.requests().markBootstrapReady();
  EXPECT_FALSE(app.requests().waitBootstrapReady(Context(), seconds(45)));
}

TEST_F(OpenRequestTest, CancellationEndsTheRunAndDropsItsFailure) {
  // Idle.
  start();
  stop();

  // Waiting for the enrolment.
  start();
  app.requests().requestActivation(ActivationKind::kProtocol);
  clock.awaitSleepers(1);
  stop();

  // The page fails to open because the run is being cancelled.
  app.requests().markBootstrapReady();
  // Cancels from inside the opener, so the error comes back to a worker whose run is already over.
  // Such a failure must reach neither the box nor the board.
  setOpenResult([this] {
    cancel();
    return Error::make("open browser: interrupted");
  });
  start();
  app.requests().requestActivation(ActivationKind::kProtocol);
  // Joined directly, not through stop(), to show that the opener's own cancel is enough to end the
  // worker.
  worker.join();  // ends without a box to close
  EXPECT_EQ(openedLinks().size(), 1u);
  EXPECT_TRUE(shownBoxes().empty());
  EXPECT_EQ(app.board().status().error, "");
}

TEST_F(OpenRequestTest, AFailedRunIsBoxedAndTheNextRequestIsServed) {
  app.requests().markBootstrapReady();
  setOpenResult([] { return Error::make("open browser: only https links are opened"); });
  start();
  app.requests().requestActivation(ActivationKind::kProtocol);
  ASSERT_TRUE(awaitBoxes(1));
  EXPECT_EQ(shownBoxes()[0].second,
            openRequestBoxText("open browser: only https links are opened"));
  EXPECT_EQ(app.board().status().error, "open browser: only https links are opened");
  closeBox();
  setOpenResult(nullptr);
  app.requests().requestActivation(ActivationKind::kProtocol);
  // Two, because the failed attempt was recorded as well.
  ASSERT_TRUE(awaitOpened(2));
}

TEST_F(OpenRequestTest, RunOpensOnlyTheHttpsServersPage) {
  cfg.serverURL = "http://bellvane.example/app?token=secret";
  // SetUp has already built the parts from the old address, so they are built again from the
  // changed cfg, and before start() hands them to the worker.
  auto [a, err] = bvtest::openAgentParts(path, "1.0.25", cfg, clock);
  ASSERT_FALSE(err) << err.message();
  app = std::move(a);
  app.requests().markBootstrapReady();
  start();
  app.requests().requestActivation(ActivationKind::kProtocol);
  ASSERT_TRUE(awaitBoxes(1));
  // The message ends at the host; the path and the token in the query are left out.
  std::string want = "관리 화면 주소가 https가 아닙니다: http://bellvane.example";
  EXPECT_EQ(shownBoxes()[0].second, openRequestBoxText(want));
  EXPECT_TRUE(openedLinks().empty());
}

TEST(ManagementPageLink, IsTheHttpsOriginOfTheServer) {
  struct Case {
    const char* server;
    const char* link;   // empty: refused
    const char* error;  // for a refused one
  } cases[] = {
      {"https://bellvane.example", "https://bellvane.example/", ""},
      {"https://bellvane.example:8443/", "https://bellvane.example:8443/", ""},
      {"https://bellvane.example/app?token=secret#x", "https://bellvane.example/", ""},
      {"https://user:pw@bellvane.example/", "https://bellvane.example/", ""},
      {"http://bellvane.example/app?token=secret", "",
       "관리 화면 주소가 https가 아닙니다: http://bellvane.example"},
      {"file:///C:/Windows/System32/calc.exe", "",
       "관리 화면 주소가 없습니다: 서버 주소가 올바르지 않습니다"},
      {"mailto:someone@bellvane.example", "",
       "관리 화면 주소가 없습니다: 서버 주소가 올바르지 않습니다"},
      {"", "", "관리 화면 주소가 없습니다: 서버 주소가 설정되지 않았습니다"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    auto [link, err] = managementPageLink(c.server);
    EXPECT_EQ(link, c.link);
    EXPECT_EQ(err.message(), c.error);
  }
}

}  // namespace
}  // namespace bv
