// The pending open requests (the tray's item, the pipe, the link the
// process was started with) and the wait for enrolment readiness that an
// open request needs first.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "core/activation_state.h"
#include "core/settings.h"
#include "core/status_board.h"

namespace bv {

class ActivationRequests {
 public:
  // The clock of the readiness wait.
  ActivationRequests(Settings& settings, StatusBoard& board, Clock& clock)
      : settings_(settings), board_(board), clock_(clock) {}
  ActivationRequests(const ActivationRequests&) = delete;
  ActivationRequests& operator=(const ActivationRequests&) = delete;

  // Queues an open request of the kind; never blocks.
  void requestActivation(ActivationKind kind);
  // The pending open requests, cleared.
  PendingActivations takeActivations();
  // Queues the open request of the link the process was started with,
  // unless the kind is none.
  void queueStartupActivation(ActivationKind kind);
  // Enrolment has completed (or is not needed): releases the open requests
  // that wait for it, now and later.
  void markBootstrapReady();
  // Waits for the first of enrolment readiness (no error), the end of ctx
  // (its error) and the limit; at the limit the error says what the agent
  // was waiting for.
  Error waitBootstrapReady(const Context& ctx, Duration limit);
  ActivationState& activation() { return activation_; }

 private:
  Settings& settings_;
  StatusBoard& board_;
  Clock& clock_;
  ActivationState activation_;
};

}  // namespace bv
