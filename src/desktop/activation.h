// Open requests: the "bellvanepc://open" link and the hand-over from a second
// launch to the running agent.
#pragma once

#include <mutex>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace bv {

enum class ActivationKind { kNone, kProtocol };

inline constexpr std::string_view kProtocolLink = "bellvanepc://open";

Error validateProtocolURL(std::string_view link);

// Pending open requests and enrolment readiness of the running agent.
class ActivationState {
 public:
  void queue(ActivationKind kind);
  void markReady();
  bool ready();
  int pending();

 private:
  std::mutex mu;
  int pending_ = 0;
  bool ready_ = false;
};

// Hands an open request to the agent that already runs.
Error forwardActivation(ActivationKind kind);

// Serves queued open requests until ctx ends.
void activationWorker(ActivationState& state, const Context& ctx);

// Receives open requests from second launches until ctx ends.
Error serveActivationPipe(ActivationState& state, const Context& ctx);

}  // namespace bv
