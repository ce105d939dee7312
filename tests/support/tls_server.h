// A test server with real TLS on 127.0.0.1, under a test CA made at set-up:
// it answers HTTPS requests through a handler the test sets, and accepts
// websockets at /api/v1/pc/agent, where the test plays the server side
// (sends messages, collects what the agent sends, pings, drops the
// connection). Beast and Asio stay inside tls_server.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bvtest {

// A fresh CA and a certificate for the name localhost (and 127.0.0.1)
// signed by it, all PEM.
struct TestPki {
  std::string caPem;
  std::string certPem;
  std::string keyPem;
};
TestPki makeTestPki();

// One HTTP request as the server saw it. Header names are lower case.
struct HttpExchange {
  std::string method;
  std::string target;
  std::map<std::string, std::string> header;
  std::string body;
};

struct HttpAnswer {
  HttpAnswer() = default;
  HttpAnswer(int status, std::vector<std::pair<std::string, std::string>> header = {},
             std::string body = "", bool never = false)
      : status(status), header(std::move(header)), body(std::move(body)), never(never) {}

  int status = 200;
  std::vector<std::pair<std::string, std::string>> header;
  std::string body;
  // Never answer: the connection stays open until the client gives up.
  bool never = false;
  // Faults while the body is under way. declaredLength: the Content-Length
  // sent instead of the body's own; when the body is shorter, the connection
  // ends after it. stallAfterBody: the header and the body go out, then
  // nothing more while the connection stays open until the client gives up
  // (without a declaredLength the answer has no Content-Length, so its body
  // would end with the connection).
  std::optional<size_t> declaredLength;
  bool stallAfterBody = false;
};

// What the agent sent on a websocket.
struct WsEvent {
  enum Kind { kText, kBinary, kClosed, kDropped } kind = kText;
  std::string data;   // the message
  int closeCode = 0;  // kClosed: the code of the agent's close frame
};

// Steps of an opening where the server can hold a new connection.
enum class Stage {
  kTlsHandshake,   // the TCP connection is accepted; TLS has not begun
  kUpgradeAnswer,  // the upgrade request is read; the answer is not sent
};

// The server side of one accepted websocket.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  // The handshake request (header names lower case).
  virtual const HttpExchange& request() const = 0;
  virtual void sendText(std::string data) = 0;
  virtual void sendBinary(std::string data) = 0;
  virtual void ping() = 0;
  // Closes the TCP connection without a close frame.
  virtual void drop() = 0;
  // Sends a close frame with the code; the agent's answering close frame
  // shows as a kClosed event, a connection that ends without one as
  // kDropped.
  virtual void close(int code) = 0;
  // The next event, or nothing within the timeout.
  virtual std::optional<WsEvent> next(std::chrono::milliseconds timeout) = 0;
  virtual int pongs() const = 0;
};

class TlsTestServer {
 public:
  TlsTestServer();
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  int port() const;
  // "https://localhost:PORT"
  std::string origin() const;
  const std::string& caPem() const;

  // Answers every HTTP request that is not a websocket upgrade; runs on the
  // server's thread. The default answers 404.
  void onHttp(std::function<HttpAnswer(const HttpExchange&)> handler);
  // Decides a websocket upgrade at /api/v1/pc/agent: 101 accepts, any
  // other status refuses with that status. The default accepts.
  void onUpgrade(std::function<int(const HttpExchange&)> decide);
  // false: websockets accepted from now on are never read, so that what the
  // agent sends piles up in the network's buffers. The default reads.
  void readWebsockets(bool read);
  // The HTTP requests seen so far.
  std::vector<HttpExchange> requests() const;
  // The next accepted websocket, or nullptr within the timeout.
  std::shared_ptr<WsPeer> nextPeer(std::chrono::milliseconds timeout);
  // Websockets accepted so far.
  int accepted() const;

  // From now on new connections stop at the stage until it is released.
  void hold(Stage stage);
  // Waits until a connection stops at the stage; false when none does
  // within the timeout.
  bool awaitHeld(Stage stage, std::chrono::milliseconds timeout);
  // Lets the connections held at the stage, and later ones, go on.
  void release(Stage stage);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A plain TCP listener on 127.0.0.1 that answers nothing and counts the
// connections made to it: the proof that nothing was sent to a plain-HTTP
// URL on its port.
class PlainListener {
 public:
  PlainListener();
  ~PlainListener();
  PlainListener(const PlainListener&) = delete;
  PlainListener& operator=(const PlainListener&) = delete;

  int port() const;
  int connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace bvtest
