// The agent's run: its cancellation token, kept so that the self-update can
// end the run and a manual update check can tie itself to it.
#pragma once

#include <mutex>
#include <utility>

#include "base/context.h"

namespace bv {

class AgentRun {
 public:
  AgentRun() = default;
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  // Starts the run: a token derived from ctx whose cancellation (shutdown)
  // ends the run.
  std::pair<Context, CancelFunc> beginRun(const Context& ctx);
  // Cancels the run, when one has begun.
  void shutdown();
  // Whether the run has begun, and its token (an empty token before).
  bool runStarted();
  Context runContext();

 private:
  std::mutex mu_;
  CancelFunc shutdown_;
  Context runContext_;
};

}  // namespace bv
