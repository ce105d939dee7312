/*
 * Keeps the current run's context and cancel function under one mutex, so other threads can query
 * the run or end it.
 */
#include "core/agent_run.h"

namespace bv {

std::pair<Context, CancelFunc> AgentRun::beginRun(const Context& ctx) {
  auto run = withCancel(ctx);
  std::lock_guard<std::mutex> g(mu_);
  shutdown_ = run.second;
  runContext_ = run.first;
  return run;
}

void AgentRun::shutdown() {
  CancelFunc cancel;
  {
    std::lock_guard<std::mutex> g(mu_);
    cancel = shutdown_;
  }
  // Called after mu_ is released, so cancellation does not run under it.
  if (cancel) cancel();
}

bool AgentRun::runStarted() {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<bool>(shutdown_);
}

Context AgentRun::runContext() {
  std::lock_guard<std::mutex> g(mu_);
  return runContext_;
}

}  // namespace bv
