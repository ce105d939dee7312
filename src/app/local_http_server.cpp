// The loopback HTTP server over Boost.Beast. The sockets are served on one
// I/O thread; each request's handler runs on a thread of its own and hands
// its reply back to the I/O thread, so a slow handler holds only its own
// connection. A connection has at most one request in its handler, and the
// connections are counted until their handler has returned, so the cap on
// connections bounds the handlers' threads too. Beast and Asio stay inside
// this file.
#include "app/local_http_server.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/guard.h"
#include "base/log.h"

namespace bv {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using WorkGuard = net::executor_work_guard<net::io_context::executor_type>;

constexpr size_t kHeaderLimit = 65536;

// A reply the server makes itself (a request it could not read).
std::shared_ptr<http::ReplyCollector> plainReply(int status, std::string_view text) {
  auto reply = std::make_shared<http::ReplyCollector>();
  reply->header().set("Content-Type", "text/plain; charset=utf-8");
  reply->writeHeader(status);
  reply->write(std::string(text) + "\n");
  return reply;
}

bool isHttpParseError(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

}  // namespace

struct LocalHttpSession;

struct LocalHttpServer::Impl {
  explicit Impl(const LocalHttpOptions& o) : options(o) {}

  void accept();
  void acceptLater();
  void beginClose();
  void sessionEnded(LocalHttpSession* s);
  // Runs the handler on a thread of its own; the reply goes back to s.
  void runHandler(const std::shared_ptr<LocalHttpSession>& s,
                  std::shared_ptr<http::Request> request);
  void joinWorkers(bool onlyFinished);
  // Reports the server's own end, once.
  void fail(const Error& err) {
    if (closing || reportedFailure) return;
    reportedFailure = true;
    failed(err);
  }

  LocalHttpOptions options;
  http::Handler handler;
  std::function<void(const Error&)> failed;
  int port = 0;

  // The I/O thread's own state (sessions outlive the context's handlers).
  std::map<LocalHttpSession*, std::weak_ptr<LocalHttpSession>> sessions;
  // Sessions from their accept until they go: a closed connection whose
  // handler still runs is one of them. Declared before the context, whose
  // end may let the last ones go.
  std::atomic<size_t> liveSessions{0};
  bool closing = false;
  bool reportedFailure = false;

  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::steady_timer acceptRetry{io};
  net::steady_timer closeLimit{io};
  std::thread ioThread;

  // The handlers' threads, joined once finished and all at close.
  std::mutex workersMu;
  std::map<uint64_t, std::thread> workers;
  std::vector<uint64_t> finishedWorkers;
  uint64_t nextWorker = 0;

  std::mutex closeMu;
  bool served = false;
  bool closed = false;
};

// One connection: requests read one after another, each answered before
// the next is read.
struct LocalHttpSession : std::enable_shared_from_this<LocalHttpSession> {
  LocalHttpSession(LocalHttpServer::Impl& s, tcp::socket socket)
      : server(s), stream(std::move(socket)) {
    server.liveSessions++;
  }
  ~LocalHttpSession() { server.liveSessions--; }
  LocalHttpSession(const LocalHttpSession&) = delete;
  LocalHttpSession& operator=(const LocalHttpSession&) = delete;

  void readNext(bool again) {
    idle = again;
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(server.options.maxBody);
    stream.expires_after(server.options.headerTimeout);
    bhttp::async_read_header(
        stream, buffer, *parser,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    idle = false;
    if (ec) return onReadFailure(ec);
    stream.expires_after(server.options.bodyTimeout);
    bhttp::async_read(
        stream, buffer, *parser,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onRequest(ec); });
  }

  void onReadFailure(const beast::error_code& ec) {
    if (ec == bhttp::error::body_limit) {
      return sendReply(plainReply(413, "Request Entity Too Large"), false);
    }
    if (ec == bhttp::error::header_limit) {
      return sendReply(plainReply(431, "Request Header Fields Too Large"), false);
    }
    if (isHttpParseError(ec) && ec != bhttp::error::end_of_stream &&
        ec != bhttp::error::partial_message) {
      return sendReply(plainReply(400, "Bad Request"), false);
    }
    // The client left, was too slow, or the server is closing.
    end();
  }

  void onRequest(beast::error_code ec) {
    if (ec) return onReadFailure(ec);
    stream.expires_never();
    bhttp::request<bhttp::string_body> req = parser->release();
    version = req.version();
    keepAlive = req.keep_alive();
    // Which host was meant is not clear.
    if (req.count(bhttp::field::host) > 1) return sendReply(plainReply(400, "Bad Request"), false);
    auto [request, err] = http::newRequest(std::string(req.method_string()),
                                           std::string(req.target()), std::move(req.body()));
    if (err) return sendReply(plainReply(400, "Bad Request"), false);
    for (const auto& field : req) {
      request.header.set(std::string(field.name_string()), std::string(field.value()));
    }
    busy = true;
    server.runHandler(shared_from_this(), std::make_shared<http::Request>(std::move(request)));
  }

  void sendReply(const std::shared_ptr<http::ReplyCollector>& reply, bool mayKeepAlive) {
    if (ended) return;
    busy = true;
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(reply->status()), version);
    for (const auto& [name, value] : reply->headers().all()) res->set(name, value);
    for (const auto& [name, value] : server.options.answerHeaders) res->set(name, value);
    res->body() = reply->body();
    res->keep_alive(mayKeepAlive && keepAlive && !server.closing);
    res->prepare_payload();
    stream.expires_after(server.options.headerTimeout);
    bhttp::async_write(stream, *res,
                       [self = shared_from_this(), res](beast::error_code ec, size_t) {
                         self->busy = false;
                         if (ec || !res->keep_alive() || self->server.closing) return self->end();
                         self->readNext(true);
                       });
  }

  // Closes the connection; the session goes with its last pending handler.
  void end() {
    if (ended) return;
    ended = true;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
    server.sessionEnded(this);
  }

  LocalHttpServer::Impl& server;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser;
  unsigned version = 11;
  bool keepAlive = false;
  bool busy = false;  // a request is being answered
  bool idle = false;  // answered, and waiting for the next request
  bool ended = false;
};

void LocalHttpServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (closing) return;
    if (ec == net::error::connection_aborted || ec == net::error::connection_reset) {
      return accept();
    }
    if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
        ec == net::error::no_memory) {
      return acceptLater();
    }
    if (ec) return fail(Error::make("setup server: accept: " + ec.message()));
    if (liveSessions >= options.maxConnections) {
      // Over the limit: closed unanswered, and the next one is taken.
      beast::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      return accept();
    }
    auto s = std::make_shared<LocalHttpSession>(*this, std::move(socket));
    sessions[s.get()] = s;
    s->readNext(false);
    accept();
  });
}

// Out of sockets or memory for a moment: the next connection is taken a
// little later instead of ending the server.
void LocalHttpServer::Impl::acceptLater() {
  acceptRetry.expires_after(std::chrono::milliseconds(100));
  acceptRetry.async_wait([this](beast::error_code ec) {
    if (!ec && !closing) accept();
  });
}

// As a graceful shut-down: connections waiting for another request after a
// reply close at once; a new connection still gets its first request in
// (within the header time limit) and every request read gets its reply.
// Whatever is left after twice the header time limit is closed.
void LocalHttpServer::Impl::beginClose() {
  closing = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  acceptRetry.cancel();
  // Copies: ending a session removes it from the map.
  auto live = sessions;
  for (auto& [raw, weak] : live) {
    auto s = weak.lock();
    if (s && s->idle) s->end();
  }
  if (sessions.empty()) return;
  closeLimit.expires_after(2 * options.headerTimeout);
  closeLimit.async_wait([this](beast::error_code ec) {
    if (ec) return;
    auto rest = sessions;
    for (auto& [raw, weak] : rest) {
      if (auto s = weak.lock()) s->end();
    }
  });
}

void LocalHttpServer::Impl::sessionEnded(LocalHttpSession* s) {
  sessions.erase(s);
  if (closing && sessions.empty()) closeLimit.cancel();
}

void LocalHttpServer::Impl::runHandler(const std::shared_ptr<LocalHttpSession>& s,
                                       std::shared_ptr<http::Request> request) {
  joinWorkers(true);
  // What the thread holds, let go before it ends: the session and the
  // request belong to the I/O thread again once the reply is handed back,
  // and the work guard keeps the I/O thread running until then.
  struct Job {
    std::shared_ptr<LocalHttpSession> session;
    std::shared_ptr<http::Request> request;
    std::optional<WorkGuard> work;
  };
  auto job = std::make_shared<Job>(Job{s, std::move(request), WorkGuard(io.get_executor())});
  std::lock_guard<std::mutex> lk(workersMu);
  uint64_t id = nextWorker++;
  Error err = runGuarded("start request thread", [&] {
    workers[id] = startThread("setup request", [this, id, job] {
      auto reply = std::make_shared<http::ReplyCollector>();
      if (Error err = runGuarded("setup request", [&] { handler(*reply, *job->request); })) {
        logLine(err.message());
        reply = plainReply(500, "Internal Server Error");
      }
      job->request.reset();
      net::post(io, [s = std::move(job->session), reply] { s->sendReply(reply, true); });
      job->work.reset();
      std::lock_guard<std::mutex> lk(workersMu);
      finishedWorkers.push_back(id);
    });
  });
  if (err) {
    logLine(err.message());
    s->sendReply(plainReply(503, "Service Unavailable"), false);
  }
}

void LocalHttpServer::Impl::joinWorkers(bool onlyFinished) {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lk(workersMu);
    if (onlyFinished) {
      for (uint64_t id : finishedWorkers) {
        auto it = workers.find(id);
        if (it == workers.end()) continue;
        done.push_back(std::move(it->second));
        workers.erase(it);
      }
    } else {
      for (auto& [id, t] : workers) done.push_back(std::move(t));
      workers.clear();
    }
    finishedWorkers.clear();
  }
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
}

LocalHttpServer::LocalHttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalHttpServer::~LocalHttpServer() {
  close();
}

Result<std::unique_ptr<LocalHttpServer>> LocalHttpServer::listen(const LocalHttpOptions& options) {
  std::unique_ptr<Impl> impl;
  beast::error_code ec;
  Error err = runGuarded("listen on 127.0.0.1", [&] {
    impl = std::make_unique<Impl>(options);
    // No address reuse: on Windows it would let another socket take the
    // same port.
    tcp::endpoint ep(net::ip::address_v4::loopback(), 0);
    impl->acceptor.open(ep.protocol(), ec);
    if (!ec) impl->acceptor.bind(ep, ec);
    if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) impl->port = impl->acceptor.local_endpoint(ec).port();
  });
  if (err) return err;
  if (ec) return Error::make("listen on 127.0.0.1: " + ec.message());
  return {std::unique_ptr<LocalHttpServer>(new LocalHttpServer(std::move(impl))), Error()};
}

int LocalHttpServer::port() const {
  return impl_->port;
}

Error LocalHttpServer::serve(http::Handler handler, std::function<void(const Error&)> failed) {
  std::lock_guard<std::mutex> lk(impl_->closeMu);
  if (impl_->served || impl_->closed) return Error::make("setup server: already served");
  impl_->served = true;
  impl_->handler = std::move(handler);
  impl_->failed = std::move(failed);
  Impl* impl = impl_.get();
  impl->accept();
  return runGuarded("start the setup server", [impl] {
    impl->ioThread = startThread("setup server", [impl] {
      if (Error err = runGuarded("setup server", [impl] { impl->io.run(); })) impl->fail(err);
    });
  });
}

void LocalHttpServer::close() {
  {
    std::lock_guard<std::mutex> lk(impl_->closeMu);
    if (impl_->closed) return;
    impl_->closed = true;
  }
  if (!impl_->ioThread.joinable()) {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    return;
  }
  Impl* impl = impl_.get();
  net::post(impl->io, [impl] { impl->beginClose(); });
  // The I/O thread ends once no connection is left and no handler is
  // running; only it starts handlers, so none starts after it.
  impl->ioThread.join();
  impl->joinWorkers(false);
}

}  // namespace bv
