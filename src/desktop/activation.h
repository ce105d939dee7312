// Open requests: the "bellvanepc://open" link and the hand-over from a second
// launch to the running agent.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/activation_state.h"

namespace bv {

inline constexpr std::string_view kProtocolLink = "bellvanepc://open";

Error validateProtocolURL(std::string_view link);

// Hands an open request to the agent that already runs, over the activation
// pipe of this session (activation_pipe.h), trying for 15 seconds.
Error forwardActivation(ActivationKind kind);

// Receives open requests from second launches until ctx ends, handing each
// to `handler` (which must not block).
Error serveActivationPipe(const Context& ctx, const std::function<void(ActivationKind)>& handler);

}  // namespace bv
