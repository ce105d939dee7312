// An agent built in a temporary folder, for the remote-channel tests.
#pragma once

#include <memory>
#include <string>

#include "base/http.h"
#include "core/ensure_config.h"
#include "core/status_board.h"
#include "gtest/gtest.h"
#include "remote/broker.h"
#include "support/agent_parts.h"
#include "support/configured_test.h"
#include "support/servers.h"
#include "support/tempdir.h"

namespace bv {

// Stands in for the playback's side of the status (a module above the
// broker): idle players, the white-noise object stamped with the agent's
// clock as the playback stamps it.
struct IdlePlayers : PlayerStatusSource {
  explicit IdlePlayers(Clock& clock) : clock(clock) {}
  PlayerReport playerReport(const Config&) override {
    PlayerReport r;
    r.wn2 = json::Value::object({{"folder", json::Value::string("")},
                                 {"playing", json::Value::boolean(false)},
                                 {"state", json::Value::string("stopped")},
                                 {"updated_at", json::Value::integer(unixMillis(clock.now()))}});
    return r;
  }
  Clock& clock;
};

class AgentFixture : public bvtest::ConfiguredTest {
 protected:
  bvtest::AgentParts build() {
    auto [app, err] = bvtest::openAgentParts(path, "1.0.25", cfg, *appClock);
    EXPECT_FALSE(err) << err.message();
    players = std::make_unique<IdlePlayers>(*appClock);
    if (app) app.board().attachPlayers(players.get());
    return std::move(app);
  }

  // The clock the agent reads; a test sets its own before build().
  Clock* appClock = &systemClock();
  // Declared before the agents of the tests, which report through it.
  std::unique_ptr<IdlePlayers> players;
};

// What the broker connection serves in these tests, in place of the device
// API (a module above the broker; the device API's own answers to these
// requests, carried by the broker, are tested in tests/api): the few replies
// the tests ask for, as the device API gives them, and the board's status
// record for the reports.
//   GET /api/v1/pc/status    200, the status record (another method: 405)
//   POST /api/v1/mp3/stop    400 "invalid JSON" (the tests send no body)
//   any other request        404 "unsupported PC agent endpoint"
inline void serveStub(StatusBoard& board, http::ReplyWriter& w, http::Request& r) {
  auto reply = [&w](int status, const char* contentType, const std::string& body) {
    w.header().set("Content-Type", contentType);
    w.writeHeader(status);
    w.write(body);
  };
  const char* plain = "text/plain; charset=utf-8";
  if (r.path == "/api/v1/pc/status") {
    if (r.method == "GET") return reply(200, "application/json", board.status().toJSON() + "\n");
    w.header().set("Allow", "GET");
    return reply(405, plain, "Method Not Allowed\n");
  }
  if (r.path == "/api/v1/mp3/stop" && r.method == "POST") {
    return reply(400, plain, "invalid JSON\n");
  }
  reply(404, plain, "unsupported PC agent endpoint\n");
}

inline BrokerService stubService(StatusBoard& board) {
  return BrokerService{[&board](http::ReplyWriter& w, http::Request& r) { serveStub(board, w, r); },
                       [&board] { return board.status().toJSON(); }};
}

// A request as the broker would build it.
inline http::Request makeRequest(const std::string& method, const std::string& target,
                                 std::string body = "") {
  auto [r, err] = http::newRequest(method, target, std::move(body));
  EXPECT_FALSE(err) << target << ": " << err.message();
  return std::move(r);
}

}  // namespace bv
