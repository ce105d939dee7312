// The websocket client against the TLS test server: what the broker relies
// on below its own logic.
#include "remote/websocket.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/scope_exit.h"
#include "gtest/gtest.h"
#include "support/fake_clock.h"
#include "support/platform.h"
#include "support/tls_server.h"

namespace bv {
namespace {

using namespace std::chrono_literals;
using bvtest::Stage;

std::string agentUrl(const bvtest::TlsTestServer& server) {
  return "wss://localhost:" + std::to_string(server.port()) + "/api/v1/pc/agent";
}

TEST(WebSocket, AWriteThatCannotFinishEndsWithATimeout) {
  bvtest::TlsTestServer server;
  server.readWebsockets(false);
  DialerSettings dialer;
  dialer.rootsPem = server.caPem();
  // Under Wine, closing the connection does not end a send that waits for
  // the network; the connection's own send time-out, which comes from the
  // opening's, does.
  dialer.handshakeTimeout = 2s;
  auto [conn, err] = dialWebSocket(Context(), dialer, agentUrl(server), {}, 1024);
  ASSERT_FALSE(err) << err.message();
  auto peer = server.nextPeer(10s);
  ASSERT_TRUE(peer);

  // Far more than the network's buffers hold.
  std::string big(64 << 20, 'x');
  auto start = std::chrono::steady_clock::now();
  Error w = conn->write(big, 500ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(w);
  EXPECT_NE(w.message().find("timeout"), std::string::npos) << w.message();
  // Bounded, not prompt: a sanitized build spends seconds masking 64 MiB
  // before the write can wait at all.
  EXPECT_LT(took, 15s);
  // The connection is closed: nothing more is written.
  EXPECT_TRUE(conn->write("after", 500ms));
}

// The server's certificate is checked before the request goes out: a server
// that the roots handed in do not vouch for fails the opening and never
// sees the request, nor the Authorization in its header.
TEST(WebSocket, AServerTheRootsDoNotVouchForGetsNoRequest) {
  bvtest::TlsTestServer server;
  std::atomic<int> upgrades{0};
  server.onUpgrade([&upgrades](const bvtest::HttpExchange&) {
    upgrades++;
    return 101;
  });
  DialerSettings dialer;
  dialer.rootsPem = bvtest::makeTestPki().caPem;  // another CA than the server's
  auto [conn, err] = dialWebSocket(Context(), dialer, agentUrl(server),
                                   {{"Authorization", "Bearer not-for-strangers"}}, 1024);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("certificate"), std::string::npos) << err.message();
  BV_SKIP_UNDER_WINE(
      "its WinHTTP sends a request that was built before the certificate could be seen, even "
      "when the request is closed then");
  EXPECT_EQ(upgrades.load(), 0);
  EXPECT_EQ(server.accepted(), 0);
  EXPECT_TRUE(server.requests().empty());
}

// The handshake limit holds for the opening as a whole: a server that is
// slow at each step, each time less than the limit, is given up on once the
// steps together pass it. The limit runs on the dialer's clock (here a fake
// one that the test moves while the server holds the connection), so the
// limit is set far above the test's real patience.
TEST(WebSocket, TheHandshakeLimitIsOneDeadlineAcrossAllSteps) {
  struct Step {
    Stage stage;
    Duration wait;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool opens;
  } cases[] = {
      {"slow steps within the limit",
       {{Stage::kTlsHandshake, 40s}, {Stage::kUpgradeAnswer, 15s}},
       true},
      {"slow steps past the limit together",
       {{Stage::kTlsHandshake, 40s}, {Stage::kUpgradeAnswer, 30s}},
       false},
      {"one step past the limit", {{Stage::kTlsHandshake, 61s}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bvtest::TlsTestServer server;
    server.hold(Stage::kTlsHandshake);
    server.hold(Stage::kUpgradeAnswer);
    bvtest::FakeClock clock(TimePoint{} + 1000h);
    DialerSettings dialer;
    dialer.rootsPem = server.caPem();
    dialer.clock = &clock;
    dialer.handshakeTimeout = 60s;
    auto [ctx, cancel] = withCancel(Context());
    auto dial = std::async(std::launch::async, [&, ctx = ctx] {
      return dialWebSocket(ctx, dialer, agentUrl(server), {}, 1024);
    });
    // A failed step of the test ends the opening too.
    ScopeExit stop(cancel);
    // The server goes on after each step but the last, which it holds
    // unless the opening is to succeed.
    for (size_t i = 0; i < c.steps.size(); i++) {
      ASSERT_TRUE(server.awaitHeld(c.steps[i].stage, 20s));
      clock.advance(c.steps[i].wait);
      if (i + 1 < c.steps.size() || c.opens) server.release(c.steps[i].stage);
    }
    ASSERT_EQ(dial.wait_for(20s), std::future_status::ready) << "the opening went on";
    auto [conn, err] = dial.get();
    if (c.opens) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_TRUE(server.nextPeer(10s));
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), "websocket: handshake timed out");
    }
  }
}

// The server's close frame is answered with a close frame of the same code
// before the read fails, as the closing handshake asks. The server sees the
// answer when the agent closes the connection, as the broker does next (a
// server that has sent a close frame ends its side once TLS is shut down).
TEST(WebSocket, TheServersCloseFrameIsAnswered) {
  for (int code : {1000, 1001, 4000}) {
    SCOPED_TRACE(code);
    bvtest::TlsTestServer server;
    DialerSettings dialer;
    dialer.rootsPem = server.caPem();
    auto [conn, err] = dialWebSocket(Context(), dialer, agentUrl(server), {}, 1024);
    ASSERT_FALSE(err) << err.message();
    auto peer = server.nextPeer(10s);
    ASSERT_TRUE(peer);
    peer->close(code);
    auto [data, readErr] = conn->read();
    ASSERT_TRUE(readErr);
    EXPECT_EQ(readErr.message(), "websocket: close " + std::to_string(code));
    conn->close();
    auto e = peer->next(10s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, bvtest::WsEvent::kClosed) << e->data;
    EXPECT_EQ(e->closeCode, code);
  }
}

}  // namespace
}  // namespace bv
