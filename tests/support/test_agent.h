// An agent's parts built and wired as the composition root wires them, for
// the tests that build one: the core parts (agent_parts.h) and the playback
// (the sound output through the given sink) with its engine. Only programs
// that link the playback module include it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "audio/audio_output.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "playback/playback.h"
#include "support/agent_parts.h"
#include "support/playback_access.h"

namespace bvtest {

class TestAgent {
 public:
  TestAgent() = default;
  TestAgent(AgentParts parts, bv::AudioSink sink) : parts_(std::move(parts)) {
    playback_ = std::make_unique<bv::Playback>(parts_.settings(), parts_.board(), parts_.clock(),
                                               std::move(sink));
  }
  TestAgent(TestAgent&&) = default;
  TestAgent& operator=(TestAgent&& other) noexcept {
    reset();
    parts_ = std::move(other.parts_);
    playback_ = std::move(other.playback_);
    return *this;
  }
  ~TestAgent() { reset(); }

  explicit operator bool() const { return static_cast<bool>(parts_); }
  bv::Settings& settings() const { return parts_.settings(); }
  bv::StatusBoard& board() const { return parts_.board(); }
  bv::UpdateGate& gate() const { return parts_.gate(); }
  bv::ActivationRequests& requests() const { return parts_.requests(); }
  bv::AgentRun& run() const { return parts_.run(); }
  bv::Clock& clock() const { return parts_.clock(); }
  bv::Playback& playback() const { return *playback_; }
  bv::AudioEngine& audio() const { return engineOf(*playback_); }
  // The playback first: it detaches from the settings and the board.
  void reset() {
    playback_.reset();
    parts_.reset();
  }

 private:
  AgentParts parts_;
  std::unique_ptr<bv::Playback> playback_;
};

// openAgentParts, then the playback over the sink.
inline bv::Result<TestAgent> buildAgent(const std::string& configPath, const std::string& version,
                                        bv::AudioSink sink, const bv::Config& cfg,
                                        bv::Clock& clock = bv::systemClock()) {
  auto [parts, err] = openAgentParts(configPath, version, cfg, clock);
  if (err) return err;
  return TestAgent(std::move(parts), std::move(sink));
}

}  // namespace bvtest
