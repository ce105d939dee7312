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

// Hands an open request to the agent that already runs, over the activation
// pipe of this session (activation_pipe.h), trying for 15 seconds.
Error forwardActivation(ActivationKind kind);

class ActivationRequests;
class StatusBoard;

// Receives open requests from second launches until ctx ends and queues them
// for the agent (requests). While the pipe cannot be had (its name held by
// another process), the agent's error text (board) says so and the server
// tries again every few seconds; the text goes once the pipe is served. An
// error means the server could not start at all.
Error serveActivationPipe(const Context& ctx, StatusBoard& board, ActivationRequests& requests);

}  // namespace bv
