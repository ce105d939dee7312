#include "app/agent.h"

#include <chrono>
#include <thread>

#include "core/ensure_config.h"
#include "gtest/gtest.h"
#include "support/configured_test.h"
#include "support/servers.h"
#include "support/tempdir.h"

namespace bv {
namespace {

using namespace std::chrono;

class AgentTest : public bvtest::ConfiguredTest {
 protected:
  std::unique_ptr<Agent> build(AudioSink sink) {
    auto [agent, err] = Agent::build(path, "1.0.25", std::move(sink), cfg);
    EXPECT_FALSE(err) << err.message();
    return std::move(agent);
  }
};

TEST_F(AgentTest, RunEndsWithTheCancellationAndClosesTheOutput) {
  cfg.standalone = false;
  cfg.active = true;
  bool closed = false;
  auto agent = build([&](AudioReader&) -> Result<AudioCloseFunc> {
    return {[&] {
              closed = true;
              return Error();
            },
            Error()};
  });
  auto [ctx, cancel] = withCancel(Context());
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(milliseconds(20));
    c();
  });
  Error err = agent->Run(ctx);
  stopper.join();
  EXPECT_TRUE(is(err, errCanceled()));
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace bv
