// The activation pipe: a second start of the program hands its open request
// to the running agent over a local pipe of the user's session and ends. The
// agent serves the pipe for its whole run, one short message per connection,
// and answers "ok\n" once it has taken the request.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/activation_state.h"

namespace bv {

using ActivationHandler = std::function<void(ActivationKind)>;

// The server's time for reading a message and for writing its reply, and the
// least time the client allows each of its reads and writes.
inline constexpr Duration kActivationIoLimit = std::chrono::seconds(5);
// How long a second start keeps trying to reach the running agent.
inline constexpr Duration kActivationForwardLimit = std::chrono::seconds(15);
// The longest message, line feed included.
inline constexpr size_t kActivationMessageMax = 32;

// The kind table: the pipe message of a kind ("protocol\n"), empty for a kind
// without one; and the kind of a message (the whole text, line feed
// included), kNone for any other text.
std::string_view activationPipeMessage(ActivationKind kind);
ActivationKind activationKindOf(std::string_view message);

// The pipe's name for this user's session (on Windows
// \\.\pipe\BellVanePC-...-activate-<session id>).
Result<std::string> activationPipeName();
// The platform's full name of a pipe called `base` in the user's own place
// (on Windows in \\.\pipe\, elsewhere in the user's runtime folder).
Result<std::string> activationPipePath(const std::string& base);

// How long the server waits before it tries again to create a pipe whose
// name it could not take, or to wait for a client after that wait failed.
inline constexpr Duration kActivationPipeRetry = std::chrono::seconds(3);

// How the server runs and whom it tells when it cannot have its pipe.
struct ActivationServeOptions {
  // Each client's read and each write of an answer.
  Duration limit = kActivationIoLimit;
  // The pause before the next attempt after a failed one.
  Duration retry = kActivationPipeRetry;
  // The clock of that pause; the monotonic clock when none.
  Clock* clock = nullptr;
  // Told of every failed attempt to create the pipe ("activation pipe
  // unavailable: %w"); must not block.
  std::function<void(const Error&)> unavailable;
  // Told, with the error it was last told of, when the pipe is served again
  // after failed attempts; must not block.
  std::function<void(const Error&)> available;
};

// Serves the pipe `name` until ctx ends (then no error). The pipe is created
// once and kept for the whole run, so that its name is never free for
// another process between two clients. While the name is held by someone
// else, each failed attempt is told and the first of its kind logged, and
// the server tries again after the retry pause. Each client's message is
// read and answered within the limit, and an accepted one goes to the
// handler, which must not block; a refused client is logged and the next
// one served. An error means the server could not start at all.
Error serveActivationPipeNamed(const Context& ctx, const std::string& name,
                               const ActivationServeOptions& options,
                               const ActivationHandler& handler);
// The same with the default options and the given limit.
Error serveActivationPipeNamed(const Context& ctx, const std::string& name, Duration limit,
                               const ActivationHandler& handler);

class StatusBoard;

// The agent's options: each failure to create the pipe becomes the agent's
// error text (the tray shows it), taken back once the pipe is served again.
ActivationServeOptions agentPipeOptions(StatusBoard& board);

// Hands `kind` to the agent serving `name`, trying for `limit` while the pipe
// is not there or busy. The pipe must be served by this same program.
Error forwardActivationNamed(const std::string& name, ActivationKind kind, Duration limit);

}  // namespace bv
