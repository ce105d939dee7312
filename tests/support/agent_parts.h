// The agent's core parts built and wired as the composition root builds
// them (the settings over a configuration in a temporary folder, the status
// board, the update gate, the open requests, the run), for the tests of the
// modules below the playback. Movable: the parts stay where they are.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "core/activation_requests.h"
#include "core/agent_run.h"
#include "core/settings.h"
#include "core/status_board.h"
#include "core/update_gate.h"

namespace bvtest {

class AgentParts {
 public:
  AgentParts() = default;
  AgentParts(std::unique_ptr<bv::Settings> settings, const std::string& version, bv::Clock& clock)
      : clock_(&clock), settings_(std::move(settings)) {
    board_ = std::make_unique<bv::StatusBoard>(*settings_, version);
    gate_ = std::make_unique<bv::UpdateGate>(*settings_, *board_);
    requests_ = std::make_unique<bv::ActivationRequests>(*settings_, *board_, clock);
    run_ = std::make_unique<bv::AgentRun>();
  }
  AgentParts(AgentParts&&) = default;
  AgentParts& operator=(AgentParts&& other) noexcept {
    reset();
    clock_ = other.clock_;
    settings_ = std::move(other.settings_);
    board_ = std::move(other.board_);
    gate_ = std::move(other.gate_);
    requests_ = std::move(other.requests_);
    run_ = std::move(other.run_);
    return *this;
  }
  ~AgentParts() { reset(); }

  explicit operator bool() const { return settings_ != nullptr; }
  bv::Settings& settings() const { return *settings_; }
  bv::StatusBoard& board() const { return *board_; }
  bv::UpdateGate& gate() const { return *gate_; }
  bv::ActivationRequests& requests() const { return *requests_; }
  bv::AgentRun& run() const { return *run_; }
  bv::Clock& clock() const { return *clock_; }

  // The parts that refer to others first.
  void reset() {
    run_.reset();
    requests_.reset();
    gate_.reset();
    board_.reset();
    settings_.reset();
  }

 private:
  bv::Clock* clock_ = nullptr;
  std::unique_ptr<bv::Settings> settings_;
  std::unique_ptr<bv::StatusBoard> board_;
  std::unique_ptr<bv::UpdateGate> gate_;
  std::unique_ptr<bv::ActivationRequests> requests_;
  std::unique_ptr<bv::AgentRun> run_;
};

// openSettings, then the parts over them.
inline bv::Result<AgentParts> openAgentParts(const std::string& configPath,
                                             const std::string& version, const bv::Config& cfg,
                                             bv::Clock& clock = bv::systemClock()) {
  auto [settings, err] = bv::openSettings(configPath, cfg);
  if (err) return err;
  return AgentParts(std::move(settings), version, clock);
}

}  // namespace bvtest
