// The websocket client against the TLS test server: what the broker relies
// on below its own logic.
#include "remote/websocket.h"

#include <chrono>
#include <string>

#include "gtest/gtest.h"
#include "support/tls_server.h"

namespace bv {
namespace {

using namespace std::chrono_literals;

TEST(WebSocket, AWriteThatCannotFinishEndsWithATimeout) {
  bvtest::TlsTestServer server;
  server.readWebsockets(false);
  DialerSettings dialer;
  dialer.rootsPem = server.caPem();
  // Under Wine, closing the connection does not end a send that waits for
  // the network; the connection's own send time-out, which comes from the
  // opening's, does.
  dialer.handshakeTimeout = 2s;
  std::string url = "wss://localhost:" + std::to_string(server.port()) + "/api/v1/pc/agent";
  auto [conn, err] = dialWebSocket(Context(), dialer, url, {}, 1024);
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

}  // namespace
}  // namespace bv
