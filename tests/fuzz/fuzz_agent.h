// An agent in the scratch folder for the entries that serve device-API
// requests or run the schedule: made once per process, its configuration
// from ensureConfig (the server a closed loopback port), its audio output a
// sink that nobody pulls, so nothing sounds and no thread is started.
#pragma once

#include <memory>
#include <string>

#include "api/control_api.h"
#include "audio/audio_output.h"
#include "base/fs.h"
#include "core/ensure_config.h"
#include "fuzz_support.h"
#include "support/agent_parts.h"
#include "support/test_agent.h"

namespace bvfuzz {

// The agent, switched on; aborts when it cannot be made.
inline bvtest::TestAgent& scratchAgent() {
  static bvtest::TestAgent app = [] {
    std::string folder = bv::fs::joinPath(scratchDir(), "agent");
    resetDir(folder);
    std::string path = bv::fs::joinPath(folder, "config.dpapi");
    auto [cfg, cfgErr] = bv::ensureConfig(path, "https://127.0.0.1:1");
    if (cfgErr) fail("the agent's configuration could be made", __FILE__, __LINE__);
    cfg.deviceNumber = "PC-AB12-CD34-EF56";  // enrolled, so it may be switched on
    bv::AudioSink silent = [](bv::AudioReader&) -> bv::Result<bv::AudioCloseFunc> {
      return {[] { return bv::Error(); }, bv::Error()};
    };
    auto [made, err] = bvtest::buildAgent(path, "1.0.25", silent, cfg);
    if (err || !made || made.settings().setActive(true)) {
      fail("the agent could be made and switched on", __FILE__, __LINE__);
    }
    return std::move(made);
  }();
  return app;
}

// The device API of the scratch agent.
inline bv::Device scratchDevice() {
  bvtest::TestAgent& agent = scratchAgent();
  return bv::Device{agent.settings(), agent.board(), agent.playback(), agent.clock()};
}

}  // namespace bvfuzz
