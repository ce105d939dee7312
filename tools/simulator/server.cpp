// Boost.Beast and Asio stay inside this file. Everything runs on one I/O
// thread, so the sessions and the forwarded requests need no locks.
#include "server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <csignal>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/http.h"
#include "base/log.h"
#include "page.h"

namespace bvsim {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace json = bv::json;
using tcp = boost::asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using WsStream = websocket::stream<TlsStream>;
using Request = bhttp::request<bhttp::string_body>;

// This path and the next also lie under kApiPrefix, but they have their special meaning on the TLS
// port alone; on the loopback port they count as any other device-API path.
constexpr const char* kAgentPath = "/api/v1/pc/agent";
constexpr const char* kBootstrapPath = "/api/v1/pc/bootstrap";
constexpr const char* kApiPrefix = "/api/v1/";
// Optional on a forwarded request: names the device number it is meant for.
constexpr const char* kDeviceHeader = "X-Simulator-Device";
// On the TLS port this covers the handshake and the request together; on both ports it starts anew
// for writing the answer.
constexpr auto kExchangeTimeout = std::chrono::seconds(30);
// 64 MiB, above Beast's default limit of 16 MiB; a larger message ends the connection.
constexpr size_t kAgentMessageLimit = 64u << 20;

void note(const std::string& line) {
  bv::logLine("simulator: " + line);
}

// "/a?b=1" gives "/a". Without a '?' find returns npos and the whole target is kept.
std::string pathOf(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

bhttp::response<bhttp::string_body> responseOf(const Answer& a, unsigned version, bool keepAlive) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(a.status), version};
  res.set(bhttp::field::server, "bellvane-simulator");
  if (!a.contentType.empty()) res.set(bhttp::field::content_type, a.contentType);
  // Set after the standard fields, so an Answer's own header replaces one of the same name.
  for (const auto& [name, value] : a.headers) res.set(name, value);
  res.body() = a.body;
  res.keep_alive(keepAlive);
  // Computes Content-Length from the body, so it has to come after the body is set.
  res.prepare_payload();
  return res;
}

struct Server;

// One connected agent: the broker websocket, its outgoing queue and the
// forwarded requests that wait for its answers.
struct AgentSession : std::enable_shared_from_this<AgentSession> {
  using Reply = std::function<void(std::optional<bv::BrokerMessage>)>;

  AgentSession(Server& s, std::unique_ptr<WsStream> w, std::string id, std::string number)
      : server(s), ws(std::move(w)), agentId(std::move(id)), deviceNumber(std::move(number)) {}

  // Separate from the constructor because readNext calls shared_from_this, which works only once a
  // shared_ptr owns the session.
  void start() { readNext(); }
  void readNext();
  void onMessage(const std::string& data);
  void send(std::string text);
  void pump();
  void finish(const std::string& why);
  void close();

  // Sends the request; reply runs once with the response, or with nothing
  // when the connection ends first or `cancel` is called with the id.
  void request(const bv::BrokerMessage& m, Reply reply) {
    // Registered before sending, so that the answer finds its entry. Ids must be unique among the
    // waiting requests, or the earlier reply would be overwritten; Server::nextId provides that.
    pending[m.id] = std::move(reply);
    send(m.encode());
  }
  // Drops the reply without running it, so the caller answers its client itself. A response that
  // comes later finds no entry and is ignored.
  void cancel(const std::string& id) { pending.erase(id); }

  Server& server;
  std::unique_ptr<WsStream> ws;
  std::string agentId;
  std::string deviceNumber;
  beast::flat_buffer rbuf;
  // Messages that wait for the current write to finish: a websocket stream allows one write at a
  // time.
  std::deque<std::shared_ptr<std::string>> outq;
  bool writing = false;
  // Set once, by finish; from then on send, pump and close do nothing.
  bool ended = false;
  std::map<std::string, Reply> pending;
  std::string lastStatus;  // the agent's latest status object, as JSON text
};

struct Server {
  Server(const ServerOptions& o, Registry& r) : options(o), registry(r), signals(io) {}

  bv::Result<int> listen(std::vector<std::unique_ptr<tcp::acceptor>>& into, int port);
  void acceptTls(tcp::acceptor& a);
  void acceptApi(tcp::acceptor& a);
  void stop();

  // The session a forwarded request goes to: the one of the named device,
  // or the one that connected last.
  std::shared_ptr<AgentSession> pick(const std::string& device) {
    // Searches from the newest, so an agent that reconnected is reached on its new connection even
    // while the old one is still listed.
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
      if (device.empty() || (*it)->deviceNumber == device) return *it;
    }
    return nullptr;
  }
  // Compares raw pointers because finish has only `this`. The list may hold the last lasting
  // reference, so the caller must keep the session alive through the call, as the handlers' `self`
  // does.
  void remove(const AgentSession* s) {
    std::erase_if(sessions, [s](const auto& p) { return p.get() == s; });
  }

  ServerOptions options;
  Registry& registry;
  // Declared before the signals and acceptors that are built on it, so it is also destroyed after
  // them.
  net::io_context io;
  ssl::context tls{ssl::context::tls_server};
  net::signal_set signals;
  std::vector<std::unique_ptr<tcp::acceptor>> tlsAcceptors, apiAcceptors;
  std::vector<std::shared_ptr<AgentSession>> sessions;  // connected, oldest first
  // Shared by all sessions, so a request's id is unique for the whole run, whichever agent gets
  // it.
  uint64_t nextId = 0;
  ApiGate gate{"", {}};  // set once the loopback port is known
};

void AgentSession::readNext() {
  // The captured shared_ptr keeps the session alive for as long as a read is outstanding, even
  // after it has left the server's list.
  ws->async_read(rbuf, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) {
      self->finish(ec == websocket::error::closed
                       ? "closed the connection (code " + std::to_string(self->ws->reason().code) +
                             ")"
                       : "connection lost: " + ec.message());
      return;
    }
    std::string data = beast::buffers_to_string(self->rbuf.data());
    // Empties the buffer; the next message would otherwise be appended to this one.
    self->rbuf.consume(self->rbuf.size());
    self->onMessage(data);
    // The next read starts only after this message is handled, so messages take effect in the
    // order they arrive.
    self->readNext();
  });
}

// Messages that cannot be decoded, and types other than these two, are ignored and leave the
// connection open.
void AgentSession::onMessage(const std::string& data) {
  auto [m, err] = bv::decodeBrokerMessage(data);
  if (err) return;
  if (m.type == "status" && m.status) {
    lastStatus = *m.status;
  } else if (m.type == "response") {
    auto it = pending.find(m.id);
    // No entry: the request timed out and was cancelled, or the id was never sent.
    if (it == pending.end()) return;
    // Taken out of the map before it runs, so a second response with the same id cannot run it
    // again.
    Reply reply = std::move(it->second);
    pending.erase(it);
    reply(std::move(m));
  }
}

void AgentSession::send(std::string text) {
  if (ended) return;
  outq.push_back(std::make_shared<std::string>(std::move(text)));
  pump();
}

void AgentSession::pump() {
  // Called after each enqueue and each finished write; the one that finds the stream idle starts
  // the next message.
  if (writing || outq.empty() || ended) return;
  auto data = outq.front();
  outq.pop_front();
  writing = true;
  ws->text(true);
  // The buffer only points at the string, so the handler holds `data` until the write is done.
  ws->async_write(net::buffer(*data),
                  [self = shared_from_this(), data](beast::error_code ec, size_t) {
                    // Cleared before pump, which would otherwise return at once and leave the
                    // queue stuck.
                    self->writing = false;
                    if (ec) return self->finish("write failed: " + ec.message());
                    self->pump();
                  });
}

void AgentSession::finish(const std::string& why) {
  // A broken connection can fail both the read and the write; the first to report gives the logged
  // reason.
  if (ended) return;
  ended = true;
  note("agent " + deviceNumber + " " + why);
  // Leaves the list before the replies run, so that no new request is given to this session.
  server.remove(this);
  // The replies are run from a local map, so one that touches `pending` cannot disturb the loop.
  auto waiting = std::move(pending);
  pending.clear();
  // Each waiting ApiConn turns the empty reply into a 502.
  for (auto& [id, reply] : waiting) reply(std::nullopt);
  beast::error_code ignored;
  // Makes operations still outstanding complete with an error; their handlers call finish again,
  // which returns at once, and then let go of the session.
  beast::get_lowest_layer(*ws).socket().close(ignored);
}

// Starts the closing handshake only. The outstanding read then ends and runs finish, which does
// the cleanup.
void AgentSession::close() {
  if (ended) return;
  ws->async_close(websocket::close_code::going_away,
                  [self = shared_from_this()](beast::error_code) {});
}

// ---------------------------------------------------------------- TLS origin

struct TlsConn : std::enable_shared_from_this<TlsConn> {
  // Plain HTTP goes through the websocket's TLS layer too, so an upgrade can continue on the same
  // stream. The unique_ptr lets the AgentSession take it over.
  TlsConn(Server& s, tcp::socket sock)
      : server(s), ws(std::make_unique<WsStream>(std::move(sock), s.tls)) {}

  void start() {
    beast::get_lowest_layer(*ws).expires_after(kExchangeTimeout);
    ws->next_layer().async_handshake(ssl::stream_base::server,
                                     [self = shared_from_this()](beast::error_code ec) {
                                       // On a failed handshake nothing holds the connection any
                                       // longer, and its socket closes with it.
                                       if (!ec) self->read();
                                     });
  }

  void read() {
    parser.emplace();
    // 1 MiB, enough for an enrolment. A larger body fails the read, and the connection ends
    // without an answer.
    parser->body_limit(1u << 20);
    bhttp::async_read(ws->next_layer(), buf, *parser,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (!ec) self->onRequest();
                      });
  }

  void onRequest() {
    req = parser->release();
    std::string path = pathOf(req.target());
    // A request for the agent's path that is no websocket upgrade falls through to the 404.
    if (websocket::is_upgrade(req) && path == kAgentPath) return upgrade();
    if (path.starts_with(kUpdatesPrefix)) return download(path);
    if (path == kBootstrapPath && req.method() == bhttp::verb::post) {
      Answer a = server.registry.bootstrap(req.body());
      note("enrolment " + std::to_string(a.status) + " " + a.body.substr(0, a.body.size() - 1));
      return answer(a);
    }
    answer(jsonAnswer(404, [] {
      json::Object o;
      o["error"] = json::Value::string("not found");
      return json::Value::object(std::move(o));
    }()));
  }

  void upgrade() {
    std::string id(req["X-PC-Agent-ID"]);
    // Checked before the handshake is accepted, while an ordinary HTTP 401 can still be sent.
    if (!server.registry.admits(id, std::string(req[bhttp::field::authorization]))) {
      note("refused a websocket without a valid enrolment");
      return answer(textAnswer(401, "unknown agent or wrong credential"));
    }
    // Turns off the 30-second limit set in start, which would cut a long-lived websocket; the
    // websocket's own timeouts take over.
    beast::get_lowest_layer(*ws).expires_never();
    ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws->read_message_max(kAgentMessageLimit);
    ws->async_accept(req, [self = shared_from_this(), id](beast::error_code ec) {
      if (ec) return;
      std::string number = self->server.registry.deviceNumber(id);
      // Hands the stream over: self->ws is null from here on, and this TlsConn goes when the
      // handler returns.
      auto session = std::make_shared<AgentSession>(self->server, std::move(self->ws), id, number);
      // Added at the end, which keeps the list oldest first as pick expects.
      self->server.sessions.push_back(session);
      note("agent " + number + " connected");
      session->start();
    });
  }

  // An update file, read from disk while it is sent (a payload is an
  // agent executable of tens of megabytes).
  void download(const std::string& path) {
    bool head = req.method() == bhttp::verb::head;
    if (!head && req.method() != bhttp::verb::get) {
      Answer a = textAnswer(405, "method not allowed: update files take GET and HEAD");
      a.headers.emplace_back("Allow", "GET, HEAD");
      return answer(a);
    }
    const std::string& dir = server.options.updatesDir;
    if (dir.empty()) {
      return answer(textAnswer(404,
                               "not found: the simulator serves no update files "
                               "(start it with --updates-dir DIR)"));
    }
    std::string file = updateFilePath(dir, path);
    if (file.empty()) {
      note("refused the update file name in " + path);
      return answer(textAnswer(
          400, "bad update file name: one plain file name after " + std::string(kUpdatesPrefix)));
    }
    // Regular files only: a link in the folder could lead anywhere.
    std::error_code ec;
    // symlink_status looks at the link itself, where status would follow it. A missing file is not
    // regular either and ends in the same 404.
    bool regular = std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec));
    bhttp::file_body::value_type body;
    beast::error_code openErr;
    if (regular) body.open(file.c_str(), beast::file_mode::scan, openErr);
    if (!regular || openErr) {
      note("update file " + path + " -> 404");
      return answer(textAnswer(404, "not found: no update file " + path));
    }
    // Logged when the answer is decided, not when the transfer is done. The size is read before
    // the body is moved into the response.
    note("update file " + path + " -> 200 (" + std::to_string(body.size()) + " bytes" +
         (head ? ", HEAD)" : ")"));
    const char* type = updateFileType(path);
    if (head) {
      auto res =
          std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::ok, req.version());
      res->set(bhttp::field::server, "bellvane-simulator");
      res->set(bhttp::field::content_type, type);
      // Set by hand from the open file: an empty body would not yield the length that a GET
      // reports.
      res->content_length(body.size());
      res->keep_alive(false);
      return send(res);
    }
    auto res =
        std::make_shared<bhttp::response<bhttp::file_body>>(bhttp::status::ok, req.version());
    res->set(bhttp::field::server, "bellvane-simulator");
    res->set(bhttp::field::content_type, type);
    // Moves the open file handle into the response; its bytes are read piece by piece during the
    // write.
    res->body() = std::move(body);
    res->keep_alive(false);
    res->prepare_payload();
    send(res);
  }

  void answer(const Answer& a) {
    // keepAlive is false because send ends the connection: the TLS port serves one plain request
    // per connection.
    send(
        std::make_shared<bhttp::response<bhttp::string_body>>(responseOf(a, req.version(), false)));
  }

  // Writes the response, then closes the TLS session.
  template <class Body>
  void send(std::shared_ptr<bhttp::response<Body>> res) {
    // A fresh time limit for the write: the exchange's may be almost spent.
    beast::get_lowest_layer(*ws).expires_after(kExchangeTimeout);
    // The limit is one deadline for the whole write, not renewed per piece: a 60 MB file has to go
    // out at 2 MB a second or faster. async_write takes the response by reference, so the handler
    // holds `res`.
    bhttp::async_write(ws->next_layer(), *res,
                       [self = shared_from_this(), res](beast::error_code, size_t) {
                         self->ws->next_layer().async_shutdown([self](beast::error_code) {});
                       });
  }

  Server& server;
  std::unique_ptr<WsStream> ws;
  beast::flat_buffer buf;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser;
  Request req;
};

// ---------------------------------------------------------------- forwarding port

struct ApiConn : std::enable_shared_from_this<ApiConn> {
  ApiConn(Server& s, tcp::socket sock) : server(s), stream(std::move(sock)), timer(s.io) {}

  void read() {
    // A Beast parser reads one message only, so each request on a kept connection gets a new one.
    // `buf` stays, as it may already hold the start of the next request.
    parser.emplace();
    parser->body_limit(bv::http::kMaxRequestBody);
    // Covers the idle wait for the next request as well as reading it.
    stream.expires_after(std::chrono::minutes(5));
    bhttp::async_read(stream, buf, *parser,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec == bhttp::error::body_limit) {
                          // The rest of the body is still unread in the stream, so the connection
                          // cannot be used for another request.
                          return self->answer(textAnswer(413, "request body too large"), false);
                        }
                        // Other errors, the client's normal close among them, let the connection
                        // go without an answer.
                        if (!ec) self->onRequest();
                      });
  }

  void onRequest() {
    req = parser->release();
    std::string path = pathOf(req.target());
    // The page holds no secret: a browser opening it sends neither the
    // token nor an Origin. What it then asks for passes the gate below.
    if (auto page = pageFile(req.method_string(), path)) return answer(*page, req.keep_alive());
    if (!server.gate.admits(req[bhttp::field::origin], req[kTokenHeader])) {
      note("refused " + std::string(req.method_string()) + " " + path +
           ": no token, or another site's page");
      return answer(textAnswer(403, std::string("forbidden: send the token the simulator printed "
                                                "at its start in the ") +
                                        kTokenHeader + " header"),
                    false);
    }
    if (path == "/simulator/agents" && req.method() == bhttp::verb::get) {
      return answer(agents(), req.keep_alive());
    }
    if (!path.starts_with(kApiPrefix)) {
      return answer(textAnswer(404,
                               "not found: the simulator forwards /api/v1/... to the agent, "
                               "lists agents at /simulator/agents and shows its page at /"),
                    req.keep_alive());
    }
    std::string id = std::to_string(++server.nextId);
    // Takes the full target with its query; `path` served only to choose the route.
    auto [m, envelopeErr] = requestEnvelope(id, req.method_string(), req.target(),
                                            req[bhttp::field::content_type], req.body());
    if (envelopeErr) return answer(textAnswer(400, envelopeErr.message()), false);
    std::string device(req[kDeviceHeader]);
    auto session = server.pick(device);
    if (!session) {
      return answer(textAnswer(503, device.empty() ? "no agent is connected to the simulator"
                                                   : "agent " + device + " is not connected"),
                    req.keep_alive());
    }
    // Weak, so that the timer does not keep an ended session alive until the answer time runs out.
    std::weak_ptr<AgentSession> weak = session;
    auto self = shared_from_this();
    // A response, a disconnect and the timeout compete to answer. The first clears this flag and
    // the others see it and return, so the client gets exactly one answer.
    waiting = true;
    timer.expires_after(server.options.answerTimeout);
    timer.async_wait([self, weak, id](beast::error_code ec) {
      // ec is set when the timer was cancelled. The flag covers a timer that had already expired,
      // its handler queued, when cancel came.
      if (ec || !self->waiting) return;
      self->waiting = false;
      // Removes the stored reply, and with it that reply's hold on this connection.
      if (auto s = weak.lock()) s->cancel(id);
      self->answer(textAnswer(504, "the agent did not answer in time"), false);
    });
    session->request(
        m, [self, method = std::string(req.method_string()),
            target = std::string(req.target())](std::optional<bv::BrokerMessage> response) {
          if (!self->waiting) return;
          self->waiting = false;
          // Ends the wait now; its handler would otherwise hold this connection for the full
          // answer time.
          self->timer.cancel();
          Answer a = response ? answerOf(*response)
                              : textAnswer(502, "the agent disconnected before it answered");
          note(method + " " + target + " -> " + std::to_string(a.status));
          self->answer(a, self->req.keep_alive());
        });
  }

  // The enrolled agents, each with its latest status object as the agent
  // sent it.
  Answer agents() {
    json::Writer w;
    w.beginArray();
    json::Value enrolled = server.registry.describe();
    for (const json::Value& v : enrolled.asArray()) {
      std::string number = v.find("device_number")->asString();
      auto session = server.pick(number);
      w.beginObject();
      w.key("agent_id").value(*v.find("agent_id"));
      w.key("connected").boolean(session != nullptr);
      w.key("device_number").string(number);
      w.key("name").value(*v.find("name"));
      w.key("status");
      if (session && !session->lastStatus.empty()) {
        // Inserted as it stands, without parsing, so lastStatus has to be one complete JSON value.
        w.raw(session->lastStatus);
      } else {
        w.null();
      }
      w.endObject();
    }
    w.endArray();
    return Answer{200, "application/json", w.take() + "\n", {}};
  }

  void answer(const Answer& a, bool keepAlive) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
        responseOf(a, req.version(), keepAlive));
    // A fresh time limit: the wait for the agent may have used up the last.
    stream.expires_after(kExchangeTimeout);
    bhttp::async_write(stream, *res,
                       [self = shared_from_this(), res, keepAlive](beast::error_code ec, size_t) {
                         // The next request is read only after this answer is written, so answers
                         // keep the order of the requests.
                         if (!ec && keepAlive) return self->read();
                         beast::error_code ignored;
                         self->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                       });
  }

  Server& server;
  beast::tcp_stream stream;
  net::steady_timer timer;
  bool waiting = false;  // a forwarded request waits for the agent
  beast::flat_buffer buf;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser;
  Request req;
};

// ---------------------------------------------------------------- listeners

bv::Result<int> Server::listen(std::vector<std::unique_ptr<tcp::acceptor>>& into, int port) {
  // IPv4 first (it picks the port when none is given), then IPv6 on the
  // same port where the machine has it.
  for (const char* host : {"127.0.0.1", "::1"}) {
    // Each step below runs only if the one before succeeded, so ec keeps the first failure.
    beast::error_code ec;
    tcp::endpoint ep(net::ip::make_address(host), static_cast<unsigned short>(port));
    auto a = std::make_unique<tcp::acceptor>(io);
    a->open(ep.protocol(), ec);
    if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && ep.protocol() == tcp::v6()) a->set_option(net::ip::v6_only(true), ec);
    if (!ec) a->bind(ep, ec);
    if (!ec) a->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      // Nothing in the list yet means that IPv4 failed, which is fatal. `into` must therefore be
      // empty on entry.
      if (into.empty()) {
        return {0, bv::Error::make("listen on " + std::string(host) + ":" + std::to_string(port) +
                                   ": " + ec.message())};
      }
      continue;  // no IPv6 loopback here
    }
    // With port 0 the system may pick 50123 for IPv4; the next round then asks for 50123 on IPv6,
    // and the caller gets that number back.
    port = a->local_endpoint().port();
    into.push_back(std::move(a));
  }
  return {port, bv::Error()};
}

// Each accepted connection arms the next accept. The reference stays valid because the list holds
// acceptors by unique_ptr. An error, such as the abort that stop's close causes, ends the chain.
void Server::acceptTls(tcp::acceptor& a) {
  a.async_accept([this, &a](beast::error_code ec, tcp::socket sock) {
    if (ec) return;
    // Sends small websocket messages at once instead of holding them back to fill a packet.
    sock.set_option(tcp::no_delay(true));
    std::make_shared<TlsConn>(*this, std::move(sock))->start();
    acceptTls(a);
  });
}

void Server::acceptApi(tcp::acceptor& a) {
  a.async_accept([this, &a](beast::error_code ec, tcp::socket sock) {
    if (ec) return;
    std::make_shared<ApiConn>(*this, std::move(sock))->read();
    acceptApi(a);
  });
}

void Server::stop() {
  beast::error_code ignored;
  for (auto& a : tlsAcceptors) a->close(ignored);
  for (auto& a : apiAcceptors) a->close(ignored);
  // Loops over a copy, so that a session leaving the list cannot upset the loop.
  for (auto& s : std::vector(sessions)) s->close();
  // Give the close frames a moment, then end.
  auto t = std::make_shared<net::steady_timer>(io, std::chrono::milliseconds(300));
  // The handler holds the timer, which would be cancelled if it were destroyed here. io.stop is
  // needed because open connections and timers would keep run going.
  t->async_wait([this, t](beast::error_code) { io.stop(); });
}

}  // namespace

// Blocks until SIGINT or SIGTERM, or returns an error before `ready` is called when the
// certificate or a port fails.
bv::Error serve(const ServerOptions& options, Registry& registry,
                const std::function<void(ServerPorts)>& ready) {
  Server server(options, registry);
  beast::error_code ec;
  server.tls.use_certificate_chain(net::buffer(options.pki.certPem), ec);
  // Loaded after the certificate, so that OpenSSL can reject a key that does not belong to it.
  if (!ec) server.tls.use_private_key(net::buffer(options.pki.keyPem), ssl::context::pem, ec);
  if (ec) return bv::Error::make("TLS certificate: " + ec.message());
  SSL_CTX_set_min_proto_version(server.tls.native_handle(), TLS1_2_VERSION);

  auto [tlsPort, tlsErr] = server.listen(server.tlsAcceptors, options.tlsPort);
  if (tlsErr) return tlsErr;
  auto [apiPort, apiErr] = server.listen(server.apiAcceptors, options.apiPort);
  if (apiErr) return apiErr;
  std::string port = std::to_string(apiPort);
  // Built from the real port, which is known only after listen when 0 was asked for, and set
  // before the first accept. A browser treats the three loopback spellings as different origins,
  // so each is listed.
  server.gate = ApiGate(options.apiToken, {"http://127.0.0.1:" + port, "http://localhost:" + port,
                                           "http://[::1]:" + port});
  for (auto& a : server.tlsAcceptors) server.acceptTls(*a);
  for (auto& a : server.apiAcceptors) server.acceptApi(*a);

  server.signals.add(SIGINT);
  server.signals.add(SIGTERM);
  server.signals.async_wait([&server](beast::error_code e, int) {
    // e is set when the wait is aborted rather than ended by a signal.
    if (!e) server.stop();
  });
  // The ports already listen here, so a client that connects from now on is queued by the system
  // until run starts.
  ready(ServerPorts{tlsPort, apiPort});
  server.io.run();
  return bv::Error();
}

}  // namespace bvsim
