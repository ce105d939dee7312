// The TLS test server (HTTPS and websocket) over Boost.Beast and OpenSSL.
// Everything on the sockets runs on the server's one I/O thread; the test's
// calls hand their work to it.
#if defined(__GNUC__) && !defined(__clang__)
// Asio's completion handlers use std::atomic_thread_fence, which GCC reports
// under ThreadSanitizer; the warning is about the sanitizer's coverage, not
// about this code.
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include "support/tls_server.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace bvtest {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using WsStream = websocket::stream<ssl::stream<tcp::socket>>;

// Only an upgrade request for this path becomes a websocket; one for another path goes to the HTTP
// handler.
constexpr const char* kAgentPath = "/api/v1/pc/agent";

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Copies a request into the tests' own type. Header names become lower case, so tests look them up
// in one spelling; of a repeated field the last value stays.
HttpExchange exchangeOf(const bhttp::request<bhttp::string_body>& req) {
  HttpExchange ex;
  ex.method = std::string(req.method_string());
  ex.target = std::string(req.target());
  for (const auto& field : req) {
    ex.header[lower(std::string(field.name_string()))] = std::string(field.value());
  }
  ex.body = req.body();
  return ex;
}

// Opens the acceptor on a free port of 127.0.0.1; returns the port.
int listenOnLoopback(tcp::acceptor& acceptor) {
  // Port 0 lets the system choose, so test programs can run side by side.
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

// Ends the TCP connection beneath TLS and the websocket, with no close frame and no TLS shutdown,
// as a broken network would. Errors are ignored because the socket may be closed already.
void closeSocket(WsStream& ws) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws).close(ignored);
}

}  // namespace

struct Peer;

// The server's state, shared by the test's threads and the I/O thread. What both sides use is
// guarded by mu; the sockets and the lists of connections belong to the I/O thread while it runs.
// io is declared first so that it is destroyed after the acceptor and the other members that
// depend on it.
struct TlsTestServer::Impl {
  net::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  TestPki pki;
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::function<HttpAnswer(const HttpExchange&)> http;
  std::function<int(const HttpExchange&)> upgrade;
  // Filled just before the HTTP handler is called; upgrade requests for the agent's path are not
  // in it.
  std::vector<HttpExchange> seen;
  std::deque<std::shared_ptr<Peer>> fresh;  // accepted, not yet handed to the test
  int acceptedCount = 0;
  // Looked at once when a websocket starts, so a change affects later connections only.
  bool readWebsockets = true;

  // Every connection, so that the end of the server closes them all (I/O
  // thread only).
  std::vector<std::weak_ptr<WsStream>> streams;
  std::vector<std::shared_ptr<void>> held;  // requests that are never answered

  // The stages that hold new connections (under mu), how many connections
  // have stopped at each (under mu), and what each held one does next when
  // released (I/O thread).
  bool holding[2] = {false, false};
  // Only ever goes up: release() leaves it alone, so it counts past stops too.
  int heldCount[2] = {0, 0};
  std::vector<std::function<void()>> waiting[2];

  void acceptNext();
  // Runs next now, or when the stage is released (I/O thread).
  void pass(Stage stage, std::function<void()> next);
};

void TlsTestServer::Impl::pass(Stage stage, std::function<void()> next) {
  int i = static_cast<int>(stage);
  {
    std::lock_guard<std::mutex> g(mu);
    if (holding[i]) {
      heldCount[i]++;
      cv.notify_all();
      // A release() made once awaitHeld() has returned still finds this entry, because its work is
      // posted to this same thread and runs after the current handler.
      waiting[i].push_back(std::move(next));
      return;
    }
  }
  // Called without the lock, since the steps that follow take mu themselves and the mutex is not
  // recursive.
  next();
}

namespace {

// One operation waiting to be sent to a client. data is set for the two message kinds, code for
// kClose.
struct Out {
  enum Kind { kText, kBinary, kPing, kDrop, kClose } kind;
  std::shared_ptr<std::string> data;
  int code = 0;  // kClose
};

}  // namespace

// The server's end of one websocket, as the test holds it. The test's calls post an Out to the I/O
// thread and return at once, and pump() sends them one at a time. What arrives goes the other way,
// through events, guarded by this struct's own mu. Pending handlers hold a shared pointer, so the
// peer outlives the test's interest in it for as long as an operation is under way.
struct Peer : WsPeer, std::enable_shared_from_this<Peer> {
  Peer(TlsTestServer::Impl* s, std::shared_ptr<WsStream> w, HttpExchange r)
      : server(s), ws(std::move(w)), req(std::move(r)) {}

  const HttpExchange& request() const override { return req; }
  void sendText(std::string data) override { enqueue({Out::kText, share(std::move(data))}); }
  void sendBinary(std::string data) override { enqueue({Out::kBinary, share(std::move(data))}); }
  void ping() override { enqueue({Out::kPing, nullptr}); }
  void drop() override { enqueue({Out::kDrop, nullptr}); }
  void close(int code) override { enqueue({Out::kClose, nullptr, code}); }

  // Hands out events in the order they arrived, including those from before the call. An empty
  // result means that none came within the timeout.
  std::optional<WsEvent> next(std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> lk(mu);
    if (!cv.wait_for(lk, timeout, [&] { return !events.empty(); })) return std::nullopt;
    WsEvent e = std::move(events.front());
    events.pop_front();
    return e;
  }

  int pongs() const override {
    std::lock_guard<std::mutex> g(mu);
    return pongCount;
  }

  static std::shared_ptr<std::string> share(std::string s) {
    return std::make_shared<std::string>(std::move(s));
  }

  void push(WsEvent e) {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }

  void enqueue(Out o) {
    // The shared pointer keeps the peer alive until the posted work has run. outq is touched only
    // there, so it needs no lock.
    net::post(server->io, [self = shared_from_this(), o] {
      self->outq.push_back(o);
      self->pump();
    });
  }

  // I/O thread.
  void start() {
    // The callback is stored in ws, which the peer owns, so a strong pointer here would keep both
    // alive forever. Beast calls it only while a read is in progress, so without reading no pong
    // is counted.
    ws->control_callback([weak = weak_from_this()](websocket::frame_type kind, beast::string_view) {
      auto self = weak.lock();
      if (self && kind == websocket::frame_type::pong) {
        std::lock_guard<std::mutex> g(self->mu);
        self->pongCount++;
      }
    });
    bool read;
    {
      std::lock_guard<std::mutex> g(server->mu);
      read = server->readWebsockets;
    }
    // Without a read the client's messages stay unread and its pings and close frames get no
    // answer, like a server that has hung.
    if (read) readNext();
  }

  void readNext() {
    // One read is under way at a time: each message starts the next read, and the first error ends
    // the chain.
    ws->async_read(rbuf, [self = shared_from_this()](boost::system::error_code ec, size_t) {
      if (ec) {
        // A close frame counts however the connection ends after it: a
        // client may close the TCP connection without ending TLS first.
        if (ec == websocket::error::closed ||
            self->ws->reason().code != websocket::close_code::none) {
          // A client that sends a close frame with code 1000 and then cuts the connection gives
          // kClosed with 1000; one that only cuts it gives kDropped with the error's text.
          self->push(WsEvent{WsEvent::kClosed, "", static_cast<int>(self->ws->reason().code)});
        } else {
          self->push(WsEvent{WsEvent::kDropped, ec.message(), 0});
        }
        // From here on pump() starts nothing more, and what is still queued is not sent.
        self->dead = true;
        return;
      }
      // The message type and the buffer belong to the read just finished, so both are taken before
      // the next read begins.
      WsEvent e{self->ws->got_text() ? WsEvent::kText : WsEvent::kBinary,
                beast::buffers_to_string(self->rbuf.data()), 0};
      self->rbuf.consume(self->rbuf.size());
      self->push(std::move(e));
      self->readNext();
    });
  }

  // Starts the next queued operation unless one is in progress, because Beast allows no two writes
  // at once on a stream. With a text, a ping and a close queued in a row, the text sets writing;
  // its done() clears it and calls pump() for the ping, whose done() does the same for the close.
  void pump() {
    if (writing || outq.empty() || dead) return;
    Out o = outq.front();
    outq.pop_front();
    auto self = shared_from_this();
    auto done = [self](boost::system::error_code ec, size_t = 0) {
      self->writing = false;
      if (ec) {
        self->dead = true;
        return;
      }
      self->pump();
    };
    writing = true;
    switch (o.kind) {
      case Out::kText:
      case Out::kBinary:
        ws->text(o.kind == Out::kText);
        // net::buffer only points at the bytes, and async_write returns before they are sent, so
        // the handler holds data until the end.
        ws->async_write(net::buffer(*o.data), [done, data = o.data](boost::system::error_code ec,
                                                                    size_t n) { done(ec, n); });
        break;
      case Out::kPing:
        ws->async_ping({}, [done](boost::system::error_code ec) { done(ec); });
        break;
      case Out::kDrop:
        // Nothing asynchronous is started, so done() will not run and writing is reset by hand. A
        // read in progress fails and reports the end of the connection.
        closeSocket(*ws);
        dead = true;
        writing = false;
        break;
      case Out::kClose:
        // The read in progress gets the agent's answer (or the end of the
        // connection) and reports it.
        ws->async_close(websocket::close_reason(static_cast<uint16_t>(o.code)),
                        [done](boost::system::error_code ec) { done(ec); });
        break;
    }
  }

  TlsTestServer::Impl* server;
  std::shared_ptr<WsStream> ws;
  HttpExchange req;
  beast::flat_buffer rbuf;
  std::deque<Out> outq;  // I/O thread
  bool writing = false;  // I/O thread
  bool dead = false;     // I/O thread

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<WsEvent> events;
  int pongCount = 0;
};

namespace {

// One accepted TCP connection until it becomes a websocket or its HTTP
// request has been answered.
struct Conn : std::enable_shared_from_this<Conn> {
  // The stream is a websocket stream from the start. Plain HTTP uses its next_layer(), the TLS
  // stream, so an upgrade can go on with the same object.
  Conn(TlsTestServer::Impl* s, tcp::socket sock)
      : server(s), ws(std::make_shared<WsStream>(std::move(sock), s->tls)) {}

  void start() {
    // Recorded before the handshake, so the server's end also closes a connection that is held
    // there.
    server->streams.push_back(ws);
    server->pass(Stage::kTlsHandshake, [self = shared_from_this()] { self->handshake(); });
  }

  void handshake() {
    ws->next_layer().async_handshake(ssl::stream_base::server,
                                     [self = shared_from_this()](boost::system::error_code ec) {
                                       // On an error nothing further is started. The handler held
                                       // the last reference, so the connection goes with it.
                                       if (!ec) self->readRequest();
                                     });
  }

  void readRequest() {
    // 64 << 20 is 67,108,864 bytes (64 MiB). Beast's default for a request body is 1 MiB, and a
    // larger upload would fail.
    parser.body_limit(64 << 20);
    bhttp::async_read(ws->next_layer(), buf, parser,
                      [self = shared_from_this()](boost::system::error_code ec, size_t) {
                        if (!ec) self->onRequest();
                      });
  }

  void onRequest() {
    // Shared because the step kept by pass() is a std::function, which must be copyable, and
    // because the request has to last until async_accept has used it.
    auto req = std::make_shared<bhttp::request<bhttp::string_body>>(parser.release());
    HttpExchange ex = exchangeOf(*req);
    // For "/a?x=1" find gives 2 and the path is "/a"; without a '?' the whole target is taken.
    std::string path = ex.target.substr(0, ex.target.find('?'));
    if (websocket::is_upgrade(*req) && path == kAgentPath) {
      server->pass(Stage::kUpgradeAnswer,
                   [self = shared_from_this(), req, ex] { self->upgrade(req, ex); });
      return;
    }
    std::function<HttpAnswer(const HttpExchange&)> handler;
    {
      std::lock_guard<std::mutex> g(server->mu);
      server->seen.push_back(ex);
      // The handler is copied under the lock and called outside it, so it may itself call
      // requests() or onHttp(). It runs on the I/O thread: while it works, no other connection
      // moves on.
      handler = server->http;
    }
    HttpAnswer a = handler ? handler(ex) : HttpAnswer{404, {}, "not found\n", false};
    if (a.never) {
      // Holding the connection object keeps its socket open with no answer until the server ends.
      server->held.push_back(shared_from_this());
      return;
    }
    if (a.declaredLength || a.stallAfterBody) {
      answerFaulty(a);
      return;
    }
    answer(a);
  }

  void upgrade(const std::shared_ptr<bhttp::request<bhttp::string_body>>& req,
               const HttpExchange& ex) {
    std::function<int(const HttpExchange&)> decide;
    {
      std::lock_guard<std::mutex> g(server->mu);
      decide = server->upgrade;
    }
    // Without a decider each upgrade is accepted. A status other than 101 goes out as an ordinary
    // HTTP answer, and no peer is made.
    int status = decide ? decide(ex) : 101;
    if (status != 101) {
      answer(HttpAnswer{status, {}, "refused\n", false});
      return;
    }
    // The same 64 MiB as for request bodies, above Beast's default of 16 MiB for a message.
    ws->read_message_max(64 << 20);
    auto self = shared_from_this();
    ws->async_accept(*req, [self, req, ex](boost::system::error_code ec) {
      if (ec) return;
      auto peer = std::make_shared<Peer>(self->server, self->ws, ex);
      // Comes before the lock because start() takes the same mutex, and before the peer is
      // published so that the test gets one that is already running.
      peer->start();
      std::lock_guard<std::mutex> g(self->server->mu);
      self->server->fresh.push_back(peer);
      self->server->acceptedCount++;
      self->server->cv.notify_all();
    });
  }

  // Sends a well-formed answer and then lets the client end the connection. The 11 is HTTP/1.1,
  // and res is held by the handler until it has been written.
  void answer(const HttpAnswer& a) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(a.status), 11);
    for (const auto& [name, value] : a.header) res->set(name, value);
    res->body() = a.body;
    res->keep_alive(false);
    // Has to follow the body, since it works out Content-Length from it. A false length therefore
    // needs answerFaulty().
    res->prepare_payload();
    bhttp::async_write(
        ws->next_layer(), *res,
        [self = shared_from_this(), res](boost::system::error_code, size_t) {
          boost::system::error_code ignored;
          // Closes the sending half only. A full close while input is still unread could reset the
          // connection and lose the answer on its way.
          beast::get_lowest_layer(*self->ws).shutdown(tcp::socket::shutdown_send, ignored);
          // Keep the connection until the client closes it.
          auto rest = std::make_shared<std::array<char, 256>>();
          beast::get_lowest_layer(*self->ws).async_read_some(
              net::buffer(*rest),
              [self, rest](boost::system::error_code, size_t) { closeSocket(*self->ws); });
        });
  }

  // An answer written by hand, as no correct server would send it.
  void answerFaulty(const HttpAnswer& a) {
    auto text = std::make_shared<std::string>(
        "HTTP/1.1 " + std::to_string(a.status) + " " +
        std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(a.status))) + "\r\n");
    for (const auto& [name, value] : a.header) *text += name + ": " + value + "\r\n";
    if (a.declaredLength) *text += "Content-Length: " + std::to_string(*a.declaredLength) + "\r\n";
    *text += "Connection: close\r\n\r\n" + a.body;
    // A declared length of 100 with a body of 40 bytes is cut after the 40, so the client sees the
    // connection end too early. With stallAfterBody it stays open and the client waits for the
    // missing 60.
    bool cut = a.declaredLength && *a.declaredLength > a.body.size() && !a.stallAfterBody;
    net::async_write(ws->next_layer(), net::buffer(*text),
                     [self = shared_from_this(), text, cut](boost::system::error_code, size_t) {
                       if (cut) return closeSocket(*self->ws);
                       // Stalls until the client closes the connection.
                       auto rest = std::make_shared<std::array<char, 256>>();
                       beast::get_lowest_layer(*self->ws).async_read_some(
                           net::buffer(*rest), [self, rest](boost::system::error_code, size_t) {
                             closeSocket(*self->ws);
                           });
                     });
  }

  TlsTestServer::Impl* server;
  std::shared_ptr<WsStream> ws;
  beast::flat_buffer buf;
  bhttp::request_parser<bhttp::string_body> parser;
};

}  // namespace

void TlsTestServer::Impl::acceptNext() {
  // Each accepted connection starts the next accept. An error, such as the acceptor being closed
  // by the destructor, ends the chain.
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
    if (ec) return;
    // Small frames go out at once instead of waiting to be combined with later ones.
    sock.set_option(tcp::no_delay(true));
    std::make_shared<Conn>(this, std::move(sock))->start();
    acceptNext();
  });
}

TlsTestServer::TlsTestServer() : impl_(std::make_unique<Impl>()) {
  impl_->pki = makeTestPki();
  impl_->tls.use_certificate_chain(net::buffer(impl_->pki.certPem));
  impl_->tls.use_private_key(net::buffer(impl_->pki.keyPem), ssl::context::pem);
  impl_->port = listenOnLoopback(impl_->acceptor);
  // The first accept is queued before the thread starts, because run() returns as soon as it has
  // no work.
  impl_->acceptNext();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TlsTestServer::~TlsTestServer() {
  // The sockets belong to the I/O thread, so closing them is posted there. Streams whose
  // connection is already gone no longer lock and are skipped.
  net::post(impl_->io, [this] {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    for (auto& weak : impl_->streams) {
      if (auto ws = weak.lock()) closeSocket(*ws);
    }
    impl_->held.clear();
  });
  // Let the closed connections' handlers run, then stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // stop() makes run() return even with operations pending. The join must come before impl_ is
  // destroyed, since the handlers use it.
  impl_->io.stop();
  impl_->thread.join();
}

int TlsTestServer::port() const {
  return impl_->port;
}

// Uses the name the certificate is issued for; a client also has to trust caPem() to connect.
std::string TlsTestServer::origin() const {
  return "https://localhost:" + std::to_string(impl_->port);
}

const std::string& TlsTestServer::caPem() const {
  return impl_->pki.caPem;
}

// Applies to requests that arrive from now on. The handler is called on the I/O thread, so it must
// not wait for anything that thread has yet to do.
void TlsTestServer::onHttp(std::function<HttpAnswer(const HttpExchange&)> handler) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->http = std::move(handler);
}

void TlsTestServer::onUpgrade(std::function<int(const HttpExchange&)> decide) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->upgrade = std::move(decide);
}

void TlsTestServer::readWebsockets(bool read) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->readWebsockets = read;
}

std::vector<HttpExchange> TlsTestServer::requests() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Returns a copy, so the test can look through it while more requests come in.
  return impl_->seen;
}

// Gives each accepted websocket once, oldest first, and null when none is there in time.
std::shared_ptr<WsPeer> TlsTestServer::nextPeer(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, timeout, [&] { return !impl_->fresh.empty(); })) return nullptr;
  auto p = impl_->fresh.front();
  impl_->fresh.pop_front();
  return p;
}

// Counts completed websocket upgrades, whether or not nextPeer() has fetched them; plain HTTP
// requests do not count.
int TlsTestServer::accepted() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->acceptedCount;
}

// Stops connections that reach the stage from now on; those already past it go on.
void TlsTestServer::hold(Stage stage) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->holding[static_cast<int>(stage)] = true;
}

bool TlsTestServer::awaitHeld(Stage stage, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout,
                            [&] { return impl_->heldCount[static_cast<int>(stage)] > 0; });
}

void TlsTestServer::release(Stage stage) {
  // waiting belongs to the I/O thread, so the release is carried out there and may take effect
  // after this call has returned.
  net::post(impl_->io, [impl = impl_.get(), i = static_cast<int>(stage)] {
    {
      std::lock_guard<std::mutex> g(impl->mu);
      impl->holding[i] = false;
    }
    auto next = std::move(impl->waiting[i]);
    // A moved-from vector has no specified content, so it is emptied explicitly; otherwise a step
    // might run again at the next release.
    impl->waiting[i].clear();
    for (auto& fn : next) fn();
  });
}

// ---------------------------------------------------------------- plain listener

struct PlainListener::Impl {
  // Accepts TCP connections and closes each at once, so a test can tell whether anything tried to
  // connect. No data is read or sent.
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  int port = 0;
  // Atomic because the I/O thread counts while the test reads.
  std::atomic<int> connections{0};

  void acceptNext() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
      if (ec) return;
      // Counted before the close, so a client that has seen its connection end is already in the
      // number.
      connections++;
      boost::system::error_code ignored;
      sock.close(ignored);
      acceptNext();
    });
  }
};

PlainListener::PlainListener() : impl_(std::make_unique<Impl>()) {
  impl_->port = listenOnLoopback(impl_->acceptor);
  impl_->acceptNext();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

PlainListener::~PlainListener() {
  // No accepted socket outlives its handler, so nothing has to be closed before stopping.
  impl_->io.stop();
  impl_->thread.join();
}

int PlainListener::port() const {
  return impl_->port;
}

int PlainListener::connections() const {
  return impl_->connections.load();
}

}  // namespace bvtest
