// Open requests: the "bellvanepc://open" link and the hand-over from a second
// launch to the running agent.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/activation_state.h"

namespace bv {

inline constexpr std::string_view kProtocolLink = "bellvanepc://open";

Error validateProtocolURL(std::string_view link);

// Hands an open request to the agent that already runs.
Error forwardActivation(ActivationKind kind);

// Receives open requests from second launches until ctx ends.
Error serveActivationPipe(ActivationState& state, const Context& ctx);

}  // namespace bv
