// Pending open requests and enrolment readiness of the running agent. The
// tray, the pipe server and the start-up path raise requests; the open
// requests worker takes them and waits until the enrolment has marked the
// agent ready before it opens the management page.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace bv {

// The kind of an open request; kNone means no request.
enum class ActivationKind { kNone, kProtocol };

// The pending flags, one per kind.
struct PendingActivations {
  bool protocol = false;

  bool any() const { return protocol; }
};

class ActivationState {
 public:
  ActivationState();
  ~ActivationState();
  ActivationState(const ActivationState&) = delete;
  ActivationState& operator=(const ActivationState&) = delete;

  // Sets the kind's pending flag and leaves a wake-up for the worker unless
  // one is already waiting. Never blocks on the worker.
  void request(ActivationKind kind);
  // The pending flags, cleared.
  PendingActivations take();
  // Waits for a wake-up (and consumes it) or for cancellation. A wake-up
  // that arrives while the worker is busy stays until its next wait, so
  // requests made meanwhile are served once, together, afterwards.
  WaitResult awaitRequest(const Context& ctx);

  // Raises the ready signal; it stays raised, later calls do nothing.
  void markReady();
  bool ready();
  // Waits for the first of the ready signal (kEvent), cancellation and the
  // end of the limit on the clock (kTimeout).
  WaitResult awaitReady(const Context& ctx, Duration limit, Clock& clock);

 private:
  // The wake-up slot and the ready signal, made together on first use.
  struct Channels {
    Event wake;   // set: a wake-up is waiting (room for one)
    Event ready;  // set once, never reset
  };
  Channels& channels();

  // Guards the pending flags and the creation of the channels; never held
  // while waiting.
  std::mutex mu_;
  PendingActivations pending_;
  std::unique_ptr<Channels> channels_;
};

}  // namespace bv
