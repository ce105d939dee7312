/*
 * Runs both sides of the exchange that passes an open request from a second start to the running
 * agent, on top of the platform's pipe ends. The server creates the pipe once, then for each
 * client waits, checks the session, reads one line, looks it up in the kind table, answers and
 * calls the handler. The client opens the same name, checks which program serves it, sends its
 * line and waits for the answer. One stop event ends the server's waits; the client relies on time
 * limits alone.
 */
#include "desktop/activation_pipe.h"

#include <algorithm>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/monotonic_clock.h"
#include "base/scope_exit.h"
#include "core/activation_requests.h"
#include "core/status_board.h"
#include "desktop/activation.h"
#include "desktop/activation_pipe_io.h"

namespace bv {

namespace {

constexpr std::string_view kPipeBase = "BellVanePC-9D8F25E0-3F3A-44AE-8C04-22F408E7C5DD-activate-";
constexpr std::string_view kAccepted = "ok\n";
// Within the 15 seconds of a forward this allows roughly 75 attempts.
constexpr Duration kRetryPause = std::chrono::milliseconds(200);

struct KindMessage {
  ActivationKind kind;
  std::string_view message;
};
// Server and client read the same table.
constexpr KindMessage kKindTable[] = {{ActivationKind::kProtocol, "protocol\n"}};

Error notAllowedError() {
  return Error::make("허용되지 않은 PC 열기 요청입니다");
}

TimePoint now() {
  return monotonicClock().now();
}

}  // namespace

namespace pipeio {

const Error& errTimedOut() {
  static const Error e = Error::make("PC 열기 요청 응답 시간이 초과되었습니다");
  return e;
}

const Error& errStopped() {
  static const Error e = Error::make("PC 열기 요청 수신이 종료되었습니다");
  return e;
}

const Error& errAbsent() {
  static const Error e = Error::make("the activation pipe is not there or busy");
  return e;
}

Error otherSessionError() {
  return Error::make("다른 Windows 세션의 요청입니다");
}

}  // namespace pipeio

std::string_view activationPipeMessage(ActivationKind kind) {
  for (const KindMessage& entry : kKindTable) {
    if (entry.kind == kind) return entry.message;
  }
  return {};
}

ActivationKind activationKindOf(std::string_view message) {
  for (const KindMessage& entry : kKindTable) {
    if (entry.message == message) return entry.kind;
  }
  return ActivationKind::kNone;
}

Result<std::string> activationPipeName() {
  auto [session, err] = pipeio::currentSessionId();
  if (err) return errorw("Windows 세션 확인 실패: %w", err);
  // The session id is part of the name, so a start in another session looks for a different pipe.
  return activationPipePath(std::string(kPipeBase) + session);
}

Result<std::string> readActivationMessage(pipeio::Stream& stream, pipeio::StopEvent* stop,
                                          Duration limit) {
  // One deadline covers the whole message, so a client sending byte by byte cannot stretch the
  // limit.
  TimePoint deadline = now() + limit;
  std::string received;
  for (;;) {
    // Checked before time and size, so a message of exactly 32 bytes that ends in a line feed
    // passes, while 32 bytes without one are too long.
    if (!received.empty() && received.back() == '\n') return received;
    Duration left = deadline - now();
    if (left <= Duration::zero()) return pipeio::errTimedOut();
    if (received.size() >= kActivationMessageMax) {
      return Error::make("PC 열기 요청이 너무 깁니다");
    }
    char buf[kActivationMessageMax];
    // Asks only for the room left: after 5 bytes, at most 27 more.
    auto [n, err] = stream.read(buf, kActivationMessageMax - received.size(), stop, left);
    if (err) return err;
    // The other end closed before the line feed, so a partly received message is dropped as well.
    if (n == 0) return Error::make("PC 열기 요청이 비어 있습니다");
    received.append(buf, n);
  }
}

Error writeActivationBytes(pipeio::Stream& stream, std::string_view bytes, pipeio::StopEvent* stop,
                           Duration limit) {
  auto [n, err] = stream.write(bytes, stop, limit);
  if (err) return err;
  if (n < bytes.size()) return Error::make("PC 열기 요청 응답을 모두 쓰지 못했습니다");
  return Error();
}

Result<ActivationKind> serveActivationClient(pipeio::ServerEnd& end, pipeio::StopEvent& stop,
                                             Duration limit) {
  // The session is checked before anything is read from the client.
  if (Error err = end.checkClientSession()) return err;
  auto [message, err] = readActivationMessage(end, &stop, limit);
  if (err) return err;
  ActivationKind kind = activationKindOf(message);
  if (kind == ActivationKind::kNone) return notAllowedError();
  // If the answer cannot be written, the request is dropped: the handler runs only after "ok" was
  // written in full.
  if (Error werr = writeActivationBytes(end, kAccepted, &stop, limit)) return werr;
  return kind;
}

Result<ActivationKind> serveActivationConnection(pipeio::ServerEnd& end, pipeio::StopEvent& stop,
                                                 Duration limit) {
  if (Error err = end.connect(stop)) return err;
  return serveActivationClient(end, stop, limit);
}

Error serveActivationPipeNamed(const Context& ctx, const std::string& name,
                               const ActivationServeOptions& options,
                               const ActivationHandler& handler) {
  auto [end, endErr] = pipeio::newServerEnd(name);
  if (endErr) return endErr;
  auto [stop, stopErr] = pipeio::newStopEvent();
  if (stopErr) return stopErr;
  // Cancellation signals the stop event, which ends whatever the server
  // waits for; the callback goes before the event does.
  uint64_t watch = ctx.onDone([s = stop.get()] { s->signal(); });
  // Declared after the event, so it is destroyed first on every return.
  ScopeExit unwatch([&ctx, watch] { ctx.removeOnDone(watch); });
  Clock& clock = options.clock != nullptr ? *options.clock : monotonicClock();

  // The failure last logged: a failure that repeats is logged once.
  std::string logged;
  auto logOnce = [&logged](const Error& err) {
    if (err.message() == logged) return;
    logged = err.message();
    logLine(logged + " (trying again)");
  };
  // The creation failure last told, until the pipe is served again.
  Error unavailable;
  while (!ctx.done()) {
    // Called again for every client; it does nothing once this end has its pipe.
    if (Error err = end->create()) {
      unavailable = errorw("activation pipe unavailable: %w", err);
      logOnce(unavailable);
      if (options.unavailable) options.unavailable(unavailable);
      sleepFor(ctx, options.retry, clock);
      continue;
    }
    // Still holds the error last passed to the unavailable callback, which the available callback
    // needs to recognise its own text. Resetting it afterwards makes the recovery told once.
    if (unavailable) {
      logLine("activation pipe: serving again");
      if (options.available) options.available(unavailable);
      unavailable = Error();
    }
    if (Error err = end->connect(*stop)) {
      if (is(err, pipeio::errStopped())) return Error();
      // The pipe stays the server's; only the wait is tried again.
      end->disconnect();
      logOnce(errorw("activation pipe: waiting for a client: %w", err));
      sleepFor(ctx, options.retry, clock);
      continue;
    }
    // A client has arrived, so the earlier trouble is over; the same failure would be logged anew
    // if it came back.
    logged.clear();
    auto [kind, err] = serveActivationClient(*end, *stop, options.limit);
    // Done before the result is looked at, so that a stopped, refused or accepted client alike
    // leaves the end ready for the next connect().
    end->disconnect();
    if (is(err, pipeio::errStopped())) return Error();
    if (err) {
      logLine("rejected PC activation request: " + err.message());
      continue;
    }
    // Runs on the serving thread, so the next client waits until it returns.
    handler(kind);
  }
  return Error();
}

Error serveActivationPipeNamed(const Context& ctx, const std::string& name, Duration limit,
                               const ActivationHandler& handler) {
  ActivationServeOptions options;
  options.limit = limit;
  return serveActivationPipeNamed(ctx, name, options, handler);
}

Error verifyActivationServer(pipeio::ClientEnd& client) {
  auto [server, err] = client.serverExecutable();
  if (err) return err;
  auto [own, ownErr] = fs::executablePath();
  if (ownErr) return ownErr;
  // Compares program file paths, so a copy of the program started from another folder does not
  // count as the same one.
  if (!pipeio::sameProgramPath(server, own)) {
    return Error::make("PC 열기 요청 채널이 BELLVANE PC 프로그램이 아닙니다");
  }
  return Error();
}

Error forwardActivationNamed(const std::string& name, ActivationKind kind, Duration limit) {
  std::string_view message = activationPipeMessage(kind);
  if (message.empty()) return notAllowedError();
  TimePoint deadline = now() + limit;
  for (;;) {
    auto [client, openErr] = pipeio::openClientEnd(name);
    if (is(openErr, pipeio::errAbsent())) {
      // Tested only after a failed open, so even a zero limit gets one attempt. Only an absent or
      // busy pipe is retried; other open errors end the call at once.
      if (now() >= deadline) {
        return Error::make(
            "실행 중인 BELLVANE PC에 요청을 전달하지 못했습니다. 다른 Windows 사용자 계정에서 "
            "실행 중이거나 아직 시작 중일 수 있습니다");
      }
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    if (openErr) return errorw("실행 중인 BELLVANE PC에 연결하지 못했습니다: %w", openErr);
    // Must come before the write, so that nothing is sent to a different program.
    if (Error err = verifyActivationServer(*client)) return err;
    // With 2 seconds left, the write and the read still get 5 seconds each; with 12 left, each
    // gets 12. The call can therefore outlast its limit.
    Duration each = std::max<Duration>(deadline - now(), kActivationIoLimit);
    if (Error err = writeActivationBytes(*client, message, nullptr, each)) {
      return errorw("PC 열기 요청 전송 실패: %w", err);
    }
    auto [reply, err] = readActivationMessage(*client, nullptr, each);
    if (err) return errorw("PC 열기 요청 확인 실패: %w", err);
    // The server sends no refusal text, so a refused client normally ends in the read error above;
    // this catches any other answer.
    if (reply != kAccepted) return Error::make("실행 중인 BELLVANE PC가 요청을 거부했습니다");
    return Error();
  }
}

Error forwardActivation(ActivationKind kind) {
  auto [name, err] = activationPipeName();
  if (err) return err;
  return forwardActivationNamed(name, kind, kActivationForwardLimit);
}

// The callbacks hold a reference to the board, which must outlive the returned options.
ActivationServeOptions agentPipeOptions(StatusBoard& board) {
  ActivationServeOptions options;
  options.unavailable = [&board](const Error& err) { board.setError(err); };
  options.available = [&board](const Error& last) { board.clearError(last.message()); };
  return options;
}

Error serveActivationPipe(const Context& ctx, StatusBoard& board, ActivationRequests& requests) {
  auto [name, err] = activationPipeName();
  if (err) return err;
  // Blocks the calling thread until ctx ends, so board and requests must stay alive that long.
  return serveActivationPipeNamed(
      ctx, name, agentPipeOptions(board),
      [&requests](ActivationKind kind) { requests.requestActivation(kind); });
}

}  // namespace bv
