// What the helper's modes that change an agent's stored state share: the
// switched-off agent they build and the lines they tell the test.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "audio/audio_output.h"
#include "config/config.h"
#include "support/test_agent.h"

namespace bvtest {

// The switched-off agent over the stored configuration (its sound output
// never starts); empty after printing the error.
inline TestAgent switchedOffAgent(const std::string& configPath) {
  auto [cfg, err] = bv::loadConfig(configPath);
  if (err) {
    std::fprintf(stderr, "load: %s\n", err.message().c_str());
    return {};
  }
  cfg.active = false;
  bv::AudioSink never = [](bv::AudioReader&) -> bv::Result<bv::AudioCloseFunc> {
    return bv::Error::make("no sound output in the helper");
  };
  auto [app, appErr] = buildAgent(configPath, "0.0.0", never, cfg);
  if (appErr) {
    std::fprintf(stderr, "agent: %s\n", appErr.message().c_str());
    return {};
  }
  return std::move(app);
}

// One line to the test, at once.
inline void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

}  // namespace bvtest
