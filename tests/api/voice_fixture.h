// An agent built in a temporary folder whose audio output is a capturing
// sink: tests drive it through serveControl and pull the mixed PCM
// themselves.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/control_api.h"
#include "audio/audio_output.h"
#include "base/fs.h"
#include "base/http.h"
#include "core/ensure_config.h"
#include "gtest/gtest.h"
#include "support/agent_parts.h"
#include "support/capturing_sink.h"
#include "support/configured_test.h"
#include "support/fixtures.h"
#include "support/servers.h"
#include "support/tempdir.h"
#include "support/test_agent.h"

namespace bv::vtest {

using bvtest::CapturingSink;
using bvtest::peak;
using bvtest::TestAgent;

// A file made at build time by tests/fixtures/make-fixtures.sh.
inline std::string audioFixture(const std::string& name) {
  return bvtest::fixture(name);
}

struct Served {
  int status = 0;
  http::Headers header;
  std::string body;
};

class VoiceAgentTest : public bvtest::ConfiguredTest {
 protected:
  void SetUp() override {
    ConfiguredTest::SetUp();
    cfg.deviceNumber = "PC-AB12-CD34-EF56";
  }

  // The agent, switched on unless active is false.
  TestAgent build(bool active = true) {
    auto [app, err] = bvtest::buildAgent(path, "1.0.25", output.sink(), cfg, *appClock);
    EXPECT_FALSE(err) << err.message();
    if (app && active) {
      EXPECT_FALSE(app.settings().setActive(true));
    }
    return std::move(app);
  }

  static Served serve(TestAgent& app, const std::string& method, const std::string& target,
                      std::string body = "", const std::string& contentType = "") {
    auto [r, err] = http::newRequest(method, target, std::move(body));
    EXPECT_FALSE(err) << target << ": " << err.message();
    if (!contentType.empty()) r.header.set("Content-Type", contentType);
    http::ReplyCollector rec;
    Device device{app.settings(), app.board(), app.playback(), app.clock()};
    serveControl(device, rec, r);
    return {rec.status(), rec.headers(), rec.body()};
  }

  std::string dataDir() const { return dir.file("data"); }
  std::string tracksDir() const { return dir.file("data/tracks"); }
  std::string trackFile(int n) const {
    return fs::joinPath(tracksDir(), "track" + std::to_string(n) + ".mp3");
  }

  // Declared before the agent, which keeps a pointer into it.
  CapturingSink output;
  // The clock the agent reads; a test sets its own before build().
  Clock* appClock = &systemClock();
};

}  // namespace bv::vtest
