// The websocket client over Boost.Beast and OpenSSL. Every operation on the
// stream runs on the connection's own I/O thread; the blocking calls of
// WebSocketConn hand their work to it and wait for the result.
#if defined(__GNUC__) && !defined(__clang__)
// Asio's completion handlers use std::atomic_thread_fence, which GCC reports
// under ThreadSanitizer; the warning is about the sanitizer's coverage, not
// about this code.
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/guard.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "base/url.h"
#include "remote/system_roots.h"
#include "remote/websocket.h"

namespace bv {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Stream = websocket::stream<ssl::stream<tcp::socket>>;

// Name lookup on a thread of its own, so that a lookup that hangs can be
// left behind when the opening is cancelled or times out.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<tcp::endpoint> endpoints;
  std::string error;
};

void lookUp(Lookup& l, const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  auto freeList = ScopeExit([res] {
    if (res) freeaddrinfo(res);
  });
  std::vector<tcp::endpoint> eps;
  for (addrinfo* p = res; rc == 0 && p != nullptr; p = p->ai_next) {
    tcp::endpoint ep;
    // An address longer than an endpoint holds is not one to connect to
    // (resize would throw).
    if (p->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
    ep.resize(p->ai_addrlen);
    eps.push_back(ep);
  }
  std::lock_guard<std::mutex> g(l.mu);
  l.endpoints = std::move(eps);
  if (rc != 0) l.error = "lookup " + host + ": " + gai_strerror(rc);
}

std::shared_ptr<Lookup> startLookup(const std::string& host, const std::string& port) {
  auto l = std::make_shared<Lookup>();
  // The dial waits for `done` on every way out: what escapes the lookup is
  // its error.
  startThread("websocket name lookup", [l, host, port] {
    Error escaped = runGuarded("websocket name lookup", [&] { lookUp(*l, host, port); });
    std::lock_guard<std::mutex> g(l->mu);
    if (escaped) l->error = escaped.message();
    l->done = true;
    l->cv.notify_all();
  }).detach();
  return l;
}

// What a blocking call waits for from the I/O thread: set once, by the
// operation's completion or, when a handler threw, by the I/O thread's
// catch boundary (whose error `broken` turns into the call's result).
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void fail(const Error& err) = 0;
};

template <class T>
class Answer final : public Waiter {
 public:
  explicit Answer(std::function<T(const Error&)> broken) : broken_(std::move(broken)) {}
  void set(T v) {
    std::lock_guard<std::mutex> g(mu_);
    if (value_) return;
    value_ = std::move(v);
    cv_.notify_all();
  }
  void fail(const Error& err) override { set(broken_(err)); }
  T wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return value_.has_value(); });
    return std::move(*value_);
  }
  // Waits at most `d`; nullopt when no answer came in that time.
  std::optional<T> waitFor(Duration d) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, d, [&] { return value_.has_value(); })) return std::nullopt;
    return std::move(*value_);
  }
  // Waits until the deadline on clock or the end of ctx; nullopt when no
  // answer came first.
  std::optional<T> waitUntil(const Context& ctx, TimePoint deadline, Clock& clock) {
    std::unique_lock<std::mutex> lk(mu_);
    if (bv::waitFor(
            ctx, lk, cv_, deadline, [&] { return value_.has_value(); }, clock) !=
        WaitResult::kEvent) {
      return std::nullopt;
    }
    return std::move(*value_);
  }

 private:
  std::function<T(const Error&)> broken_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

bool isIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

class BeastConn : public WebSocketConn {
 public:
  BeastConn(ssl::context::method method, size_t limit)
      : sslCtx_(method), limit_(limit), work_(net::make_work_guard(io_)) {}

  ~BeastConn() override {
    close();
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  Error dial(const Context& ctx, const DialerSettings& settings, const std::string& host,
             const std::string& port, const std::string& target, const HeaderList& header);

  Result<std::string> read() override;
  Error write(std::string_view text, Duration timeout) override;
  Error writeClose(uint16_t code, Duration allowed) override;
  void close() override;

 private:
  // Runs fn on the I/O thread.
  template <class F>
  void run(F&& fn) {
    net::post(io_, std::forward<F>(fn));
  }

  // An answer the calling thread waits for, known to the I/O thread's
  // boundary until the caller has it; `broken` makes the caller's result
  // from what escaped a handler.
  template <class T>
  std::shared_ptr<Answer<T>> expect(std::function<T(const Error&)> broken) {
    auto a = std::make_shared<Answer<T>>(std::move(broken));
    std::lock_guard<std::mutex> g(waitersMu_);
    waiters_.insert(a);
    return a;
  }
  void forget(const std::shared_ptr<Waiter>& a) {
    std::lock_guard<std::mutex> g(waitersMu_);
    waiters_.erase(a);
  }
  template <class T>
  T await(const std::shared_ptr<Answer<T>>& a) {
    T v = a->wait();
    forget(a);
    return v;
  }

  // The I/O thread. Asio lets run() go on after a handler threw; the
  // handler's own answer never comes, so the boundary closes the socket
  // (every pending operation then completes with an error), hands every
  // waiting call the error, and runs on: the connection is broken, the
  // process and the other connections are not.
  void ioLoop() {
    for (;;) {
      Error escaped = runGuarded("websocket I/O", [this] { io_.run(); });
      if (!escaped) return;  // stopped
      logLine(escaped.message());
      Error broken = wrap("websocket", escaped);
      if (ws_) (void)runGuarded("websocket I/O close", [this] { closeSocketOnIO(); });
      std::set<std::shared_ptr<Waiter>> waiting;
      {
        std::lock_guard<std::mutex> g(waitersMu_);
        waiting.swap(waiters_);
      }
      for (const auto& w : waiting) w->fail(broken);
    }
  }

  void closeSocketOnIO() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws_).close(ignored);
  }

  net::io_context io_;
  ssl::context sslCtx_;
  std::unique_ptr<Stream> ws_;
  size_t limit_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::thread thread_;
  std::mutex waitersMu_;
  std::set<std::shared_ptr<Waiter>> waiters_;
  std::mutex closeMu_;
  bool closed_ = false;
};

Error BeastConn::dial(const Context& ctx, const DialerSettings& settings, const std::string& host,
                      const std::string& port, const std::string& target,
                      const HeaderList& header) {
  // One deadline for every step of the opening. The calling thread waits
  // for each step until it; when it passes (or ctx ends) the same thread
  // closes the socket, which ends the step on the I/O thread, and reports
  // the time-out: no other thread decides that the opening timed out.
  Clock& clock = *settings.clock;
  TimePoint deadline = clock.now() + settings.handshakeTimeout;
  SSL_CTX_set_min_proto_version(sslCtx_.native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  sslCtx_.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Error::make("tls: " + ec.message());
  if (settings.rootsPem.empty()) {
    if (!addSystemRoots(SSL_CTX_get_cert_store(sslCtx_.native_handle()))) {
      return Error::make("tls: the system's trusted roots cannot be used");
    }
  } else {
    sslCtx_.add_certificate_authority(net::buffer(settings.rootsPem), ec);
  }
  if (ec) return Error::make("tls: " + ec.message());
  ws_ = std::make_unique<Stream>(io_, sslCtx_);
  SSL* s = ws_->next_layer().native_handle();
  if (isIPLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str());
  } else {
    SSL_set_tlsext_host_name(s, host.c_str());
    SSL_set1_host(s, host.c_str());
  }
  thread_ = startThread("websocket I/O", [this] { ioLoop(); });

  // The name lookup may be left behind; the rest runs on the I/O thread.
  auto lookup = startLookup(host, port);
  {
    std::unique_lock<std::mutex> lk(lookup->mu);
    WaitResult w = waitFor(
        ctx, lk, lookup->cv, deadline, [&] { return lookup->done; }, clock);
    if (w == WaitResult::kCancelled) return ctx.err();
    if (w == WaitResult::kTimeout) return Error::make("websocket: handshake timed out");
    if (!lookup->error.empty()) return Error::make(lookup->error);
  }
  // What the handlers use, owned by them: a handler that completes after the
  // I/O boundary has already answered this call must not reach its locals.
  struct Opening {
    std::vector<tcp::endpoint> endpoints;
    std::string dialing;  // "host:port" for the error text
    std::string hostHeader;
    std::string target;
    HeaderList header;
  };
  auto op = std::make_shared<Opening>();
  op->endpoints = lookup->endpoints;
  op->dialing = host + ":" + port;
  op->hostHeader = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != "443") op->hostHeader += ":" + port;
  op->target = target;
  op->header = header;

  // Empty: opened.
  auto result = expect<std::string>([](const Error& e) { return e.message(); });
  run([this, result, op] {
    auto fail = [result](const std::string& what) { result->set(what); };
    net::async_connect(
        beast::get_lowest_layer(*ws_), op->endpoints,
        [this, op, fail](boost::system::error_code e, const tcp::endpoint&) {
          if (e) return fail("dial tcp " + op->dialing + ": " + e.message());
          boost::system::error_code ignored;  // Nagle's delay only slows a message
          beast::get_lowest_layer(*ws_).set_option(tcp::no_delay(true), ignored);
          ws_->next_layer().async_handshake(
              ssl::stream_base::client, [this, op, fail](boost::system::error_code e) {
                if (e) return fail("tls: " + e.message());
                ws_->set_option(
                    websocket::stream_base::decorator([op](websocket::request_type& req) {
                      for (const auto& [name, value] : op->header) req.set(name, value);
                    }));
                ws_->async_handshake(op->hostHeader, op->target,
                                     [fail](boost::system::error_code e) {
                                       if (e == websocket::error::upgrade_declined) {
                                         return fail("websocket: bad handshake");
                                       }
                                       if (e) return fail("websocket: " + e.message());
                                       fail("");
                                     });
              });
        });
  });
  std::optional<std::string> what = result->waitUntil(ctx, deadline, clock);
  if (!what) {
    // The step in progress ends with the closed socket; its answer is
    // awaited so that no handler of this opening is left running.
    run([this] { closeSocketOnIO(); });
    await(result);
    if (ctx.done()) return ctx.err();
    return Error::make("websocket: handshake timed out");
  }
  forget(result);
  if (what->empty()) return Error();
  if (ctx.done()) return ctx.err();
  return Error::make(*what);
}

Result<std::string> BeastConn::read() {
  auto done = expect<Result<std::string>>([](const Error& e) { return Result<std::string>(e); });
  auto buf = std::make_shared<beast::flat_buffer>();
  auto step = std::make_shared<std::function<void()>>();
  *step = [this, buf, step, done] {
    // One byte more than the limit shows a message that is too long.
    size_t room = limit_ + 1 - buf->size();
    ws_->async_read_some(
        *buf, std::min<size_t>(room, 1 << 16),
        [this, buf, step, done](boost::system::error_code e, size_t) {
          if (e) {
            *step = nullptr;
            // Beast has answered the server's close frame by now.
            std::string why = e == websocket::error::closed
                                  ? "close " + std::to_string(static_cast<int>(ws_->reason().code))
                                  : e.message();
            done->set({{}, Error::make("websocket: " + why)});
            return;
          }
          if (buf->size() > limit_) {
            *step = nullptr;
            auto t = std::make_shared<net::steady_timer>(io_);
            t->expires_after(std::chrono::seconds(1));
            t->async_wait([this](boost::system::error_code te) {
              if (!te) closeSocketOnIO();
            });
            ws_->async_close(websocket::close_code::too_big, [t, done](boost::system::error_code) {
              t->cancel();
              done->set({{}, Error::make("websocket: read limit exceeded")});
            });
            return;
          }
          if (ws_->is_message_done()) {
            *step = nullptr;
            done->set({beast::buffers_to_string(buf->data()), Error()});
            return;
          }
          (*step)();
        });
  };
  run([step] { (*step)(); });
  return await(done);
}

Error BeastConn::write(std::string_view text, Duration timeout) {
  auto done = expect<Error>([](const Error& e) { return e; });
  auto data = std::make_shared<std::string>(text);
  run([this, data, timeout, done] {
    auto timer = std::make_shared<net::steady_timer>(io_);
    auto expired = std::make_shared<bool>(false);
    timer->expires_after(timeout);
    timer->async_wait([this, expired](boost::system::error_code e) {
      if (e) return;
      *expired = true;
      closeSocketOnIO();
    });
    ws_->text(true);
    ws_->async_write(net::buffer(*data),
                     [data, timer, expired, done](boost::system::error_code e, size_t) {
                       timer->cancel();
                       if (*expired) {
                         done->set(Error::make("websocket: write: i/o timeout"));
                       } else if (e) {
                         done->set(Error::make("websocket: write: " + e.message()));
                       } else {
                         done->set(Error());
                       }
                     });
  });
  return await(done);
}

Error BeastConn::writeClose(uint16_t code, Duration allowed) {
  auto done = expect<Error>([](const Error& e) { return e; });
  run([this, code, done] {
    ws_->async_close(websocket::close_reason(code), [done](boost::system::error_code e) {
      // The peer may close the connection as soon as it has the frame.
      if (e && e != websocket::error::closed && e != net::error::eof &&
          e != net::ssl::error::stream_truncated) {
        done->set(Error::make("websocket: close: " + e.message()));
      } else {
        done->set(Error());
      }
    });
  });
  std::optional<Error> answer = done->waitFor(allowed);
  forget(done);
  return answer ? *answer : Error();
}

void BeastConn::close() {
  {
    std::lock_guard<std::mutex> g(closeMu_);
    if (closed_ || !ws_) return;
    closed_ = true;
  }
  auto done = expect<bool>([](const Error&) { return true; });
  run([this, done] {
    closeSocketOnIO();
    done->set(true);
  });
  if (thread_.joinable()) {
    await(done);
  } else {
    forget(done);
  }
}

}  // namespace

Result<std::unique_ptr<WebSocketConn>> dialWebSocket(const Context& ctx,
                                                     const DialerSettings& settings,
                                                     const std::string& url,
                                                     const HeaderList& header, size_t readLimit) {
  auto [u, err] = websocketUrl(url);
  if (err) return err;
  std::string port = u.port().empty() ? "443" : u.port();
  std::string target = u.path.empty() ? "/" : u.path;
  if (!u.rawQuery.empty()) target += "?" + u.rawQuery;
  auto conn = std::make_unique<BeastConn>(ssl::context::tls_client, readLimit);
  if (Error e = conn->dial(ctx, settings, u.hostname(), port, target, header)) {
    return e;
  }
  return {std::move(conn), Error()};
}

}  // namespace bv
