// An agent built in a temporary folder, for the remote-channel tests.
#pragma once

#include <memory>
#include <string>

#include "api/control_api.h"
#include "base/http.h"
#include "core/ensure_config.h"
#include "gtest/gtest.h"
#include "remote/broker.h"
#include "support/agent_parts.h"
#include "support/configured_test.h"
#include "support/servers.h"
#include "support/tempdir.h"
#include "support/test_agent.h"

namespace bv {

class AgentFixture : public bvtest::ConfiguredTest {
 protected:
  bvtest::TestAgent build() {
    auto [app, err] = bvtest::buildAgent(path, "1.0.25", nullptr, cfg, *appClock);
    EXPECT_FALSE(err) << err.message();
    return std::move(app);
  }

  // The clock the agent reads; a test sets its own before build().
  Clock* appClock = &systemClock();
};

// What the agent's broker connection serves: the device API and the status
// record of the board.
inline BrokerService agentService(StatusBoard& board, Device& device) {
  return BrokerService{
      [&device](http::ReplyWriter& w, http::Request& r) { serveControl(device, w, r); },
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
