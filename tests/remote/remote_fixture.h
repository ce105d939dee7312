// An agent built in a temporary folder, for the remote-channel tests.
#pragma once

#include <memory>
#include <string>

#include "base/http.h"
#include "core/application.h"
#include "core/ensure_config.h"
#include "gtest/gtest.h"
#include "remote/broker.h"
#include "support/configured_test.h"
#include "support/servers.h"
#include "support/tempdir.h"

namespace bv {

class AgentFixture : public bvtest::ConfiguredTest {
 protected:
  std::unique_ptr<Application> build() {
    auto [app, err] = newApplicationWithSink(path, "1.0.25", nullptr, cfg, *appClock);
    EXPECT_FALSE(err) << err.message();
    return std::move(app);
  }

  // The clock the agent reads; a test sets its own before build().
  Clock* appClock = &systemClock();
};

// What the broker connection serves in these tests, in place of the device
// API (a module above the broker; the device API's own answers to these
// requests, carried by the broker, are tested in tests/api): the few replies
// the tests ask for, as the device API gives them, and the application's
// status record for the reports.
//   GET /api/v1/pc/status    200, the status record (another method: 405)
//   POST /api/v1/mp3/stop    400 "invalid JSON" (the tests send no body)
//   any other request        404 "unsupported PC agent endpoint"
inline void serveStub(Application& app, http::ReplyWriter& w, http::Request& r) {
  auto reply = [&w](int status, const char* contentType, const std::string& body) {
    w.header().set("Content-Type", contentType);
    w.writeHeader(status);
    w.write(body);
  };
  const char* plain = "text/plain; charset=utf-8";
  if (r.path == "/api/v1/pc/status") {
    if (r.method == "GET") return reply(200, "application/json", app.status().toJSON() + "\n");
    w.header().set("Allow", "GET");
    return reply(405, plain, "Method Not Allowed\n");
  }
  if (r.path == "/api/v1/mp3/stop" && r.method == "POST") {
    return reply(400, plain, "invalid JSON\n");
  }
  reply(404, plain, "unsupported PC agent endpoint\n");
}

inline BrokerService stubService(Application& app) {
  return BrokerService{[&app](http::ReplyWriter& w, http::Request& r) { serveStub(app, w, r); },
                       [&app] { return app.status().toJSON(); }};
}

// A request as the broker would build it.
inline http::Request makeRequest(const std::string& method, const std::string& target,
                                 std::string body = "") {
  auto [r, err] = http::newRequest(method, target, std::move(body));
  EXPECT_FALSE(err) << target << ": " << err.message();
  return std::move(r);
}

}  // namespace bv
