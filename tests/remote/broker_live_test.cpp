// The broker against the TLS test server (real TLS on 127.0.0.1).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "base/scope_exit.h"
#include "remote/broker.h"
#include "remote/http_client.h"
#include "remote/remote_fixture.h"
#include "remote/websocket.h"
#include "support/fake_clock.h"
#include "support/tls_server.h"

namespace bv {
namespace {

using namespace std::chrono_literals;

// Reads what the agent sends, skipping status reports unless asked for.
std::optional<json::Value> nextEnvelope(bvtest::WsPeer& peer, bool wantStatus,
                                        std::chrono::milliseconds timeout = 5000ms) {
  // Fixed once, so skipped messages use up the timeout and do not restart it.
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto e = peer.next(left);
    if (!e) return std::nullopt;
    // Anything but text, a close included, fails the test here; use expectCloseFrame when a close
    // is expected.
    if (e->kind != bvtest::WsEvent::kText) {
      ADD_FAILURE() << "unexpected event " << e->kind << " " << e->data;
      return std::nullopt;
    }
    EXPECT_EQ(e->data.back(), '\n');
    auto [v, err] = json::parse(e->data);
    EXPECT_FALSE(err) << e->data;
    const json::Value* type = v.find("type");
    // The type is checked before asString, so an envelope with a missing or odd type counts as no
    // status report.
    bool isStatus = type && type->isString() && type->asString() == "status";
    // An envelope of the other kind is consumed and lost. Waiting for a status report therefore
    // drops any reply sent before it, and calls must follow the order in which the agent sends.
    if (isStatus == wantStatus) return v;
  }
}

// Expects the agent's close frame with the code after whatever messages
// the agent still sends.
void expectCloseFrame(bvtest::WsPeer& peer, int code, std::chrono::milliseconds timeout = 5000ms) {
  std::optional<bvtest::WsEvent> e;
  // The timeout applies to each message anew, not to the whole wait.
  while ((e = peer.next(timeout)) && e->kind == bvtest::WsEvent::kText) {
  }
  // A fatal failure leaves only this helper; the calling test carries on.
  ASSERT_TRUE(e) << "no close frame";
  EXPECT_EQ(e->kind, bvtest::WsEvent::kClosed) << e->data;
  EXPECT_EQ(e->closeCode, code);
}

// Polls cond until it holds; false when it does not within the patience.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds patience = 10000ms) {
  // Real time, not the fake clock, which stands still unless a test advances it. The condition is
  // tried at least once, whatever the patience.
  auto until = std::chrono::steady_clock::now() + patience;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string requestText(const std::string& id, const std::string& method, const std::string& path,
                        const std::string& body = "") {
  // Fields go by position. The body must be base64: the agent answers text that does not decode
  // with status 400.
  BrokerMessage m{"request", id, method, path, "", "", base64Encode(body), {}};
  return m.encode();
}

// Fixture for the agent's connection to the broker. The agent's side runs on another thread while
// the test plays the server through a WsPeer and moves the fake clock by hand. startOnce and
// connectAgent cover a single connection, whose outcome waitFinished waits for; tests of the
// reconnecting loop start their own thread and must stop and join it themselves.
class BrokerLive : public AgentFixture {
 protected:
  // The base comes first, since the lines after it adjust the configuration it prepares.
  void SetUp() override {
    AgentFixture::SetUp();
    cfg.serverURL = server.origin();
    // Without standalone no enrolment precedes the connection. Tests that need one set it to true
    // before build().
    cfg.standalone = false;
    dialer.rootsPem = server.caPem();
    client.rootsPem = server.caPem();
    // Puts the connection's timers on the fake clock, so they fire only when a test advances it.
    timing.clock = &clock;
  }

  void TearDown() override {
    // Cancel before joining, or the join would wait for a connection that nothing ends. This also
    // runs after a failed ASSERT, and cancel is empty when the test never called startOnce.
    if (cancel) cancel();
    if (worker.joinable()) worker.join();
  }

  // Runs one connection on a worker thread.
  void startOnce() {
    auto [c, stop] = withCancel(Context());
    ctx = c;
    cancel = stop;
    // Fetched on the test's thread, before the worker starts. The reference points to a member, so
    // it stays valid for as long as the worker runs.
    const BrokerService& served = service();
    worker = std::thread([this, &served] {
      Error err = connectOnceWithDialer(app.settings(), app.board(), ctx, served, dialer, timing);
      // Result and flag are set under the same lock, so whoever sees finished also sees the
      // result.
      std::lock_guard<std::mutex> g(mu);
      result = err;
      finished = true;
      cv.notify_all();
    });
  }

  // Builds the agent and runs one connection; returns the server's side of
  // it once the first status report has come (nothing when it does not).
  std::shared_ptr<bvtest::WsPeer> connectAgent() {
    // Must precede startOnce, which takes the settings, the board and the service from app.
    app = build();
    startOnce();
    auto peer = server.nextPeer(10s);
    if (!peer) {
      ADD_FAILURE() << "the agent did not connect";
      return nullptr;
    }
    // Consumes the first report, so the test's own reads start after it with the connection known
    // to be up.
    if (!nextEnvelope(*peer, true)) {
      ADD_FAILURE() << "no status report on connecting";
      return nullptr;
    }
    return peer;
  }

  // What the connection serves: the stand-in device API of the agent built
  // last.
  const BrokerService& service() {
    // Overwrites the member that a running connection refers to, so do not call this while one is
    // up.
    served = stubService(app.board());
    return served;
  }

  bool waitFinished(std::chrono::milliseconds timeout = 10000ms) {
    // After a true return the worker no longer writes result, and the test may read it without the
    // lock. On false the connection is still running.
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, timeout, [&] { return finished; });
  }

  bvtest::TlsTestServer server;
  bvtest::FakeClock clock{TimePoint{} + 1000h};
  DialerSettings dialer;
  HttpClient client;
  BrokerTiming timing;
  bvtest::AgentParts app;
  BrokerService served;
  Context ctx;
  CancelFunc cancel;
  // Has to be joined before the fixture is destroyed, because destroying a joinable thread ends
  // the process; TearDown sees to that.
  std::thread worker;
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  Error result;
};

TEST_F(BrokerLive, BrokerSendsCredentialsAndStatusAtOnceThenEveryFiveSeconds) {
  app = build();
  // An old error on the board, to show that a successful connection clears it from the first
  // report.
  app.board().setError(Error::make("previous failure"));
  startOnce();
  auto peer = server.nextPeer(10s);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->request().header.at("authorization"), "Bearer " + cfg.token);
  EXPECT_EQ(peer->request().header.at("x-pc-agent-id"), cfg.agentID);
  EXPECT_EQ(peer->request().target, "/api/v1/pc/agent");

  auto first = nextEnvelope(*peer, true);
  ASSERT_TRUE(first);
  const json::Value* st = first->find("status");
  ASSERT_TRUE(st && st->isObject());
  EXPECT_TRUE(st->find("connected")->asBool());
  EXPECT_EQ(st->find("error")->asString(), "");
  // Exactly the type and the status, nothing else.
  EXPECT_EQ(first->asObject().size(), 2u);
  EXPECT_TRUE(app.board().isConnected());

  // Each step waits until the connection loop sleeps on the clock.
  clock.awaitSleepers(1);
  clock.advance(4s);
  // Waits 200 ms of real time, since the absence of a message cannot be awaited.
  EXPECT_FALSE(peer->next(200ms)) << "status before five seconds";
  clock.awaitSleepers(1);
  clock.advance(1s);
  EXPECT_TRUE(nextEnvelope(*peer, true));
  // Ticks missed in between are not made up for.
  clock.awaitSleepers(1);
  // The clock goes from 5 s to 22 s, passing the ticks at 10, 15 and 20 s, yet one report is sent
  // for all three. The next is due at 25 s, so advancing another 3 s is enough: the ticks keep to
  // multiples of five and are not counted from the late report.
  clock.advance(17s);
  EXPECT_TRUE(nextEnvelope(*peer, true));
  EXPECT_FALSE(peer->next(200ms));
  clock.awaitSleepers(1);
  clock.advance(3s);
  EXPECT_TRUE(nextEnvelope(*peer, true));
}

// Ten messages go out and five replies come back. The ignored ones are not JSON, have another
// type, or carry an id that is not a string. As nothing is read until all are sent, each
// nextEnvelope also checks the order.
TEST_F(BrokerLive, BrokerAnswersRequestsInOrderAndIgnoresOtherMessages) {
  auto peer = connectAgent();
  ASSERT_TRUE(peer);

  peer->sendText("not json at all");
  peer->sendText(requestText("1", "GET", "/api/v1/pc/status"));
  peer->sendText(R"({"type":"status","status":{}})");
  peer->sendText(R"({"type":"response","id":"x","status":200})");
  peer->sendText(R"({"type":"request","id":5,"path":"/api/v1/pc/status"})");
  // The type is compared with regard to case, so "Request" is not a request.
  peer->sendText(R"({"type":"Request","id":"6","path":"/api/v1/pc/status"})");
  // An empty id still gets its reply, only without an id member.
  peer->sendText(requestText("", "GET", "/api/v1/nope"));
  // A binary frame is served like a text frame. The 405 it earns is for the method, not for the
  // kind of frame.
  peer->sendBinary(requestText("3", "POST", "/api/v1/pc/status"));
  BrokerMessage badBody{"request", "4", "GET", "/api/v1/pc/status", "", "", "@@", {}};
  peer->sendText(badBody.encode());
  peer->sendText(requestText("5", "GET", "/etc/passwd"));

  auto r1 = nextEnvelope(*peer, false);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->find("id")->asString(), "1");
  // Compares the number's text as it stood in the message, with no conversion.
  EXPECT_EQ(r1->find("status")->asNumber().text, "200");
  auto body = base64Decode(r1->find("body")->asString()).value();
  auto [st, stErr] = json::parse(body);
  ASSERT_FALSE(stErr) << body;
  EXPECT_TRUE(st.find("connected")->asBool());

  auto r2 = nextEnvelope(*peer, false);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->find("id"), nullptr);
  EXPECT_EQ(r2->find("status")->asNumber().text, "404");

  auto r3 = nextEnvelope(*peer, false);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->find("id")->asString(), "3");
  EXPECT_EQ(r3->find("status")->asNumber().text, "405");

  auto r4 = nextEnvelope(*peer, false);
  ASSERT_TRUE(r4);
  // Compares the whole reply, so an added or missing member fails too.
  EXPECT_EQ(
      json::encode(*r4),
      R"({"body":")" + base64Encode("invalid or oversized request body") +
          R"(","content_type":"text/plain; charset=utf-8","id":"4","status":400,"type":"response"})");

  auto r5 = nextEnvelope(*peer, false);
  ASSERT_TRUE(r5);
  EXPECT_EQ(r5->find("id")->asString(), "5");
  EXPECT_EQ(base64Decode(r5->find("body")->asString()).value(), "route not found");
  EXPECT_FALSE(nextEnvelope(*peer, false, 300ms)) << "a reply to an ignored message";
}

TEST_F(BrokerLive, BrokerClosesWith1009OnAMessageOverTheLimit) {
  auto peer = connectAgent();
  ASSERT_TRUE(peer);

  // A message of exactly the limit is read (and dropped: it is no envelope).
  peer->sendText(std::string(kBrokerReadLimit, ' '));
  // Its reply proves that the connection survived the message of exactly the limit.
  peer->sendText(requestText("after", "GET", "/api/v1/pc/status"));
  auto r = nextEnvelope(*peer, false, 20000ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find("id")->asString(), "after");

  // One byte more is too much. 1009 is the WebSocket code for a message too big to process.
  peer->sendText(std::string(kBrokerReadLimit + 1, ' '));
  expectCloseFrame(*peer, 1009, 20s);
  ASSERT_TRUE(waitFinished());
  EXPECT_TRUE(result);
}

TEST_F(BrokerLive, BrokerCancellationSendsNormalClosure) {
  auto peer = connectAgent();
  ASSERT_TRUE(peer);
  // TearDown cancels once more, so the cancel function must bear being called twice.
  cancel();
  expectCloseFrame(*peer, 1000);
  ASSERT_TRUE(waitFinished());
  // Ending on request is no error, unlike every ending caused by the server in the tests below.
  EXPECT_FALSE(result) << result.message();
}

TEST_F(BrokerLive, BrokerEndsWithAnErrorWhenTheServerDropsOrCloses) {
  auto peer = connectAgent();
  ASSERT_TRUE(peer);
  peer->ping();
  // The pong is counted on the server's side, so allow up to 5 s of real time for it before
  // dropping the connection.
  for (int i = 0; i < 500 && peer->pongs() == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(peer->pongs(), 1);
  // Cuts the connection with no close frame.
  peer->drop();
  ASSERT_TRUE(waitFinished());
  EXPECT_TRUE(result);
}

TEST_F(BrokerLive, BrokerAnswersTheServersCloseFrameAndEndsWithAnError) {
  auto peer = connectAgent();
  ASSERT_TRUE(peer);
  peer->close(1001);
  // The agent returns the code it received instead of sending one of its own.
  expectCloseFrame(*peer, 1001);
  ASSERT_TRUE(waitFinished());
  // Even an orderly close by the server is reported as an error.
  EXPECT_EQ(result.message(), "websocket: close 1001");
}

// The time of day (the application's clock, which only stamps the status
// record) and the broker's clock are two clocks. Setting the time of day
// back an hour, as a person or a time service may, changes the stamps and
// nothing else: the enrolment's time-out, the reconnect wait and the status
// ticker keep running on the broker's clock.
TEST_F(BrokerLive, BrokerSettingTheTimeOfDayBackStopsNeitherStatusNorTimeOuts) {
  bvtest::FakeClock wall(TimePoint{} + 480000h);
  // Must be set before build(), so that the application is created with this clock.
  appClock = &wall;
  cfg.standalone = true;
  app = build();
  std::atomic<int> boots{0};
  server.onHttp([&](const bvtest::HttpExchange&) {
    if (++boots == 1) return bvtest::HttpAnswer{0, {}, "", true};  // never answers
    std::string body = R"({"success":true,"data":{"agent_id":")" + cfg.agentID +
                       R"(","device_number":"PC-AAAA-BBBB-CCCC","registered":true}})";
    return bvtest::HttpAnswer{200, {{"Content-Type", "application/json"}}, body, false};
  });
  // Takes the number as text, so a stamp in milliseconds is compared digit by digit.
  auto stamp = [](const json::Value& status) {
    return status.find("status")->find("wn2")->find("updated_at")->asNumber().text;
  };

  testing::internal::CaptureStderr();
  auto [runCtx, stop] = withCancel(Context());
  const BrokerService& agent = service();
  // The context is copied through an init-capture because C++17 does not let a lambda capture a
  // structured binding directly.
  std::thread loop([&, c = runCtx] {
    connectLoopWithClient(app.settings(), app.board(), app.requests(), c, agent, client, dialer,
                          timing);
  });
  // Stops and joins on every way out, a failed ASSERT included. It is declared after the objects
  // the thread uses and so runs before they are destroyed.
  auto end = ScopeExit([&, stop = stop] {
    stop();
    loop.join();
    testing::internal::GetCapturedStderr();
  });

  // The first enrolment waits for its answer, with its time-out armed.
  ASSERT_TRUE(eventually([&] { return boots.load() == 1 && clock.sleepers() == 1; }))
      << "the enrolment's time-out is not on the broker's clock";
  // A deadline kept on the time of day would now lie an hour further off, and the 15 s below would
  // not reach it.
  wall.set(wall.now() - 1h);
  clock.advance(15s);
  ASSERT_TRUE(eventually([&] {
    return app.board().status().error.rfind("PC bootstrap connection failed: ", 0) == 0;
  })) << app.board().status().error;
  // The reconnect wait.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  wall.set(wall.now() - 1h);
  // The first reconnect wait lasts one second.
  clock.advance(1s);

  auto peer = server.nextPeer(20s);
  ASSERT_TRUE(peer);
  auto first = nextEnvelope(*peer, true);
  ASSERT_TRUE(first);
  // The wall clock stands still between settings, so the stamp can be matched exactly.
  EXPECT_EQ(stamp(*first), std::to_string(unixMillis(wall.now())));
  for (int tick = 0; tick < 3; tick++) {
    SCOPED_TRACE(tick);
    // The ticker must be asleep before the time moves; otherwise it could start its wait from the
    // later time and miss this tick.
    clock.awaitSleepers(1);
    wall.set(wall.now() - 1h);
    clock.advance(5s);
    auto next = nextEnvelope(*peer, true);
    ASSERT_TRUE(next) << "no status after the time of day went back";
    EXPECT_EQ(stamp(*next), std::to_string(unixMillis(wall.now())));
  }
  // One enrolment timed out and one succeeded. A third would mean that the connection was lost
  // along the way.
  EXPECT_EQ(boots.load(), 2);
}

TEST_F(BrokerLive, BrokerHandshakeNeedsTheServerToAcceptAndToBeTrusted) {
  app = build();
  server.onUpgrade([](const bvtest::HttpExchange&) { return 401; });
  // Runs on the test's own thread: both attempts fail during the handshake, so the call returns
  // without being cancelled.
  Error err =
      connectOnceWithDialer(app.settings(), app.board(), Context(), service(), dialer, timing);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().find(cfg.token), std::string::npos);

  // Goes back to accepting upgrades, so that the second failure can only come from the
  // certificate.
  server.onUpgrade(nullptr);
  DialerSettings systemTrust;  // the test CA is not in the system store
  err =
      connectOnceWithDialer(app.settings(), app.board(), Context(), service(), systemTrust, timing);
  ASSERT_TRUE(err);
  // Neither attempt got as far as an accepted WebSocket.
  EXPECT_EQ(server.accepted(), 0);
  EXPECT_FALSE(app.board().isConnected());
}

// Walks the loop through nine attempts: one failed enrolment, six refused upgrades and two
// connections that the server drops. The waits are recorded instead of slept.
TEST_F(BrokerLive, BrokerLoopBacksOffEnrolsBeforeEveryAttemptAndReconnects) {
  cfg.standalone = true;
  app = build();
  std::atomic<int> boots{0}, upgrades{0};
  server.onHttp([&](const bvtest::HttpExchange&) {
    if (++boots == 1) return bvtest::HttpAnswer{500, {}, "{}", false};
    std::string body = R"({"success":true,"data":{"agent_id":")" + cfg.agentID +
                       R"(","device_number":"PC-AAAA-BBBB-CCCC","registered":true}})";
    return bvtest::HttpAnswer{200, {{"Content-Type", "application/json"}}, body, false};
  });
  // Upgrades one to six are refused; the seventh and eighth become the two connections below.
  server.onUpgrade([&](const bvtest::HttpExchange&) { return ++upgrades <= 6 ? 401 : 101; });

  // What the loop had reached when it began a wait: the delay it asked for, the error on show, the
  // upgrades so far and whether the board still said connected.
  struct Wait {
    Duration delay;
    std::string error;
    int upgrades;
    bool connected;
  };
  std::mutex wm;
  std::condition_variable wcv;
  std::vector<Wait> waits;
  // Stands in for the reconnect wait. The first eight calls return an empty Error at once, which
  // lets the loop go straight to its next attempt.
  timing.sleep = [&](const Context& c, Duration d) {
    AgentStatus s = app.board().status();
    std::unique_lock<std::mutex> lk(wm);
    waits.push_back({d, s.error, upgrades.load(), s.connected});
    wcv.notify_all();
    if (waits.size() < 9) return Error();
    // Released before blocking, since waitsReach needs the same mutex.
    lk.unlock();
    // The ninth wait lasts until the run ends.
    Event never;
    never.wait(c);
    // The context's error tells the loop that the wait was cut short by the end of the run.
    return c.err();
  };
  auto waitsReach = [&](size_t n) {
    std::unique_lock<std::mutex> lk(wm);
    return wcv.wait_for(lk, 20s, [&] { return waits.size() >= n; });
  };

  testing::internal::CaptureStderr();
  auto [runCtx, stop] = withCancel(Context());
  const BrokerService& agent = service();
  std::thread loop([&, c = runCtx] {
    connectLoopWithClient(app.settings(), app.board(), app.requests(), c, agent, client, dialer,
                          timing);
  });

  auto peer = server.nextPeer(20s);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(nextEnvelope(*peer, true));
  EXPECT_TRUE(app.board().status().connected);
  EXPECT_EQ(app.board().status().error, "");
  peer->drop();
  auto peer2 = server.nextPeer(20s);
  ASSERT_TRUE(peer2);
  ASSERT_TRUE(nextEnvelope(*peer2, true));
  peer2->sendText(requestText("1", "GET", "/api/v1/pc/status"));
  ASSERT_TRUE(nextEnvelope(*peer2, false));
  peer2->drop();
  // Stopping earlier could cut off the last attempt and make the counts below uncertain.
  ASSERT_TRUE(waitsReach(9));
  stop();
  // After the join nothing writes to waits any more, so it is read without the lock.
  loop.join();
  std::string log = testing::internal::GetCapturedStderr();

  // The delay doubles from one second and stays at 32. The last two entries follow connections
  // that had come up and were then dropped: these do not bring the delay back to one second.
  const int64_t wantSeconds[] = {1, 2, 4, 8, 16, 32, 32, 32, 32};
  ASSERT_EQ(waits.size(), 9u);
  for (size_t i = 0; i < waits.size(); i++) {
    EXPECT_EQ(waits[i].delay, std::chrono::seconds(wantSeconds[i])) << "wait " << i;
    EXPECT_FALSE(waits[i].connected) << "wait " << i;
    EXPECT_FALSE(waits[i].error.empty()) << "wait " << i;
    EXPECT_EQ(waits[i].error.find(cfg.token), std::string::npos);
  }
  EXPECT_EQ(waits[0].error, "PC bootstrap HTTP status 500");
  EXPECT_EQ(waits[0].upgrades, 0) << "a connection was tried after a failed enrolment";
  // The second attempt enrolled and was then refused, so one upgrade had been tried by its wait.
  EXPECT_EQ(waits[1].upgrades, 1);
  // 1 failed + 6 refused + 2 connected: each attempt enrols afresh, even after an earlier success.
  // The upgrades are one fewer because the failed enrolment never got to one.
  EXPECT_EQ(boots.load(), 9);
  EXPECT_EQ(upgrades.load(), 8);
  EXPECT_EQ(log.find(cfg.token), std::string::npos);
  EXPECT_EQ(app.settings().config().deviceNumber, "PC-AAAA-BBBB-CCCC");
}

// The connection's catch boundary: a status function that throws fails that
// attempt (the error recorded in the application, the tasks of the
// connection joined), and the loop's next connection serves requests.
TEST_F(BrokerLive, BrokerAttemptThatThrowsIsRecordedAndTheNextConnectionServes) {
  cfg.standalone = true;
  app = build();
  server.onHttp([&](const bvtest::HttpExchange&) {
    std::string body = R"({"success":true,"data":{"agent_id":")" + cfg.agentID +
                       R"(","device_number":"PC-AAAA-BBBB-CCCC","registered":true}})";
    return bvtest::HttpAnswer{200, {{"Content-Type", "application/json"}}, body, false};
  });
  server.onUpgrade([&](const bvtest::HttpExchange&) { return 101; });

  std::atomic<int> statusCalls{0};
  // A copy, unlike in the other tests, because its status function is replaced below.
  BrokerService agent = service();
  // The original has to be kept apart. Calling agent.status from inside its replacement would call
  // the replacement again.
  auto status = agent.status;
  agent.status = [&statusCalls, status] {
    // Throws on the first call alone, so the first connection fails and the second has a working
    // status.
    if (++statusCalls == 1) throw std::runtime_error("status record unavailable");
    return status();
  };
  std::mutex wm;
  std::condition_variable wcv;
  std::vector<std::string> waitErrors;
  timing.sleep = [&](const Context& c, Duration) {
    // Read before the lock is taken, so the board is never asked while wm is held.
    std::string error = app.board().status().error;
    {
      std::lock_guard<std::mutex> g(wm);
      waitErrors.push_back(error);
      wcv.notify_all();
      if (waitErrors.size() == 1) return Error();  // at once to the next attempt
    }
    // Later waits last until stop(), which keeps the loop from making further attempts once the
    // second connection has ended.
    Event never;
    never.wait(c);
    return c.err();
  };

  testing::internal::CaptureStderr();
  auto [runCtx, stop] = withCancel(Context());
  std::thread loop([&, c = runCtx] {
    connectLoopWithClient(app.settings(), app.board(), app.requests(), c, agent, client, dialer,
                          timing);
  });

  // The server sees this connection even though its attempt fails: the upgrade is complete before
  // the status function is first called.
  auto first = server.nextPeer(20s);
  ASSERT_TRUE(first);
  auto second = server.nextPeer(20s);
  ASSERT_TRUE(second);
  ASSERT_TRUE(nextEnvelope(*second, true));
  second->sendText(requestText("7", "GET", "/api/v1/pc/status"));
  auto answer = nextEnvelope(*second, false);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->find("id")->asString(), "7");
  EXPECT_EQ(answer->find("status")->asNumber().text, "200");
  stop();
  loop.join();
  std::string log = testing::internal::GetCapturedStderr();

  ASSERT_GE(waitErrors.size(), 1u);
  // The exception's text is kept behind a fixed prefix, and the same line goes to the log.
  EXPECT_EQ(waitErrors[0], "broker connection attempt failed: status record unavailable");
  EXPECT_NE(log.find("broker connection attempt failed: status record unavailable"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace bv
