// A small HTTP/1.1 server on the loopback interface, for a page this
// process serves to a browser on the same PC (the setup page). Requests and
// replies are the in-memory ones of base/http.h; Boost.Beast stays inside
// local_http_server.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace bv {

struct LocalHttpOptions {
  // The time a client has to send a request's header. A client that sends
  // nothing, or too slowly, is disconnected: it holds neither the server nor
  // its end. The same limit bounds the writing of a reply.
  Duration headerTimeout = std::chrono::seconds(5);
  // The time for a request's body once its header is in.
  Duration bodyTimeout = std::chrono::seconds(30);
  // A larger body is answered 413.
  size_t maxBody = 65536;
  // The connections served at once. One more is accepted and closed at
  // once, unanswered. A connection counts until it is closed and its
  // request's handler has returned, so this also bounds the handlers'
  // threads.
  size_t maxConnections = 16;
  // Set on every answer, the server's own ones included (after the
  // handler's, which they replace).
  std::vector<std::pair<std::string, std::string>> answerHeaders;
};

class LocalHttpServer {
 public:
  // Listens on 127.0.0.1 at a port the system picks.
  static Result<std::unique_ptr<LocalHttpServer>> listen(const LocalHttpOptions& options = {});
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  int port() const;

  // Starts serving on a thread of the server's own. Each request is handed
  // to `handler` on a thread of its own (one at a time per connection, so
  // at most maxConnections at once), and the reply it writes is sent when
  // it returns (a handler that throws is answered 500; a request with more
  // than one Host field is answered 400 without it). `failed` runs
  // once, on the server's thread, if the server stops serving on its own
  // (the listener fails); never after close(). An error when the server's
  // thread cannot start, or when called a second time.
  Error serve(http::Handler handler, std::function<void(const Error&)> failed);

  // Stops accepting and ends the connections gracefully: one that waits for
  // another request after a reply closes at once, a new one may still send
  // its first request within the header time limit, and every request read
  // is answered; after twice the header time limit every connection is
  // closed. Returns once every thread of the server has ended. Calling it
  // again does nothing.
  void close();

  struct Impl;

 private:
  explicit LocalHttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bv
