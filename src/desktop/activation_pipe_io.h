// The platform's side of the activation pipe: what activation_pipe.cpp needs
// of a pipe end, implemented by activation_pipe_{windows,posix}.cpp (a named
// pipe on Windows, a Unix stream socket in the user's runtime folder
// elsewhere). Every wait of a pipe end can be ended by a stop event and has a
// time limit.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/activation_state.h"

namespace bv::pipeio {

// What a wait of a pipe end ends with when its time limit runs out, and when
// its stop event is signalled.
const Error& errTimedOut();  // "PC 열기 요청 응답 시간이 초과되었습니다"
const Error& errStopped();   // "PC 열기 요청 수신이 종료되었습니다"
// What opening a pipe that is not there (or busy with another client) ends
// with: the client tries again.
const Error& errAbsent();

// The refusal of a client from another session or user.
Error otherSessionError();

// A manual-reset event that, once signalled, ends every wait given it.
class StopEvent {
 public:
  virtual ~StopEvent() = default;
  virtual void signal() = 0;
};
Result<std::unique_ptr<StopEvent>> newStopEvent();

// One connected end of a pipe.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at most n bytes (0: the other end closed). Waits at most `limit`
  // (no limit when it is 0 or less) and ends early when `stop` (if given) is
  // signalled.
  virtual Result<size_t> read(char* buf, size_t n, StopEvent* stop, Duration limit) = 0;
  // Writes the bytes; returns how many were written.
  virtual Result<size_t> write(std::string_view bytes, StopEvent* stop, Duration limit) = 0;
};

// The agent's end. create() takes the name for as long as the end lives;
// then, one client at a time: connect(), the exchange, disconnect(), and
// connect() again for the next. The name is never free in between.
class ServerEnd : public Stream {
 public:
  // Makes the pipe, unless this end already has it. Fails while another
  // process holds the name (first instance only); the end can try again.
  virtual Error create() = 0;
  // Waits, without limit, for a client.
  virtual Error connect(StopEvent& stop) = 0;
  // Refuses (otherSessionError()) a client of another session or user.
  virtual Error checkClientSession() = 0;
  // Ends the connection with the client; the pipe stays, ready for the next.
  virtual void disconnect() = 0;
};
// The end of the pipe `name`, with the security that admits only the user.
Result<std::unique_ptr<ServerEnd>> newServerEnd(const std::string& name);

// The client's end.
class ClientEnd : public Stream {
 public:
  // The full path of the program file of the process serving the pipe.
  virtual Result<std::string> serverExecutable() = 0;
};
// Opens the pipe `name`; an error wrapping errAbsent() when it is not there
// or busy.
Result<std::unique_ptr<ClientEnd>> openClientEnd(const std::string& name);

// Whether two program paths name the same file: lexically cleaned, letter
// case ignored.
bool sameProgramPath(const std::string& a, const std::string& b);

// The login session of this process, as text.
Result<std::string> currentSessionId();

}  // namespace bv::pipeio

// The steps of the exchange over those ends (activation_pipe.cpp), on both
// platforms.
namespace bv {

// Reads one message: bytes until a line feed, at most kActivationMessageMax
// of them, within `limit`.
Result<std::string> readActivationMessage(pipeio::Stream& stream, pipeio::StopEvent* stop,
                                          Duration limit);
// Writes all the bytes within `limit`.
Error writeActivationBytes(pipeio::Stream& stream, std::string_view bytes, pipeio::StopEvent* stop,
                           Duration limit);
// Serves a connected client: checks it, reads its message and answers
// "ok\n". Returns the message's kind; a refused client gets no answer.
Result<ActivationKind> serveActivationClient(pipeio::ServerEnd& end, pipeio::StopEvent& stop,
                                             Duration limit);
// The same after waiting for the client of a created server end.
Result<ActivationKind> serveActivationConnection(pipeio::ServerEnd& end, pipeio::StopEvent& stop,
                                                 Duration limit);
// Makes sure the pipe is served by this same program.
Error verifyActivationServer(pipeio::ClientEnd& client);

}  // namespace bv
