// The loopback HTTP server on its own: what reaches the handler, and the
// answers the server makes itself for requests it cannot read or serve.
#include "app/local_http_server.h"

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "support/loopback_client.h"

namespace bv {
namespace {

using namespace std::chrono_literals;

// Echoes what it was given: method, path, query, a header and the body.
void echo(http::ReplyWriter& w, http::Request& r) {
  if (r.path == "/throw") throw std::runtime_error("handler bug");
  std::string body;
  char buf[256];
  for (;;) {
    auto [n, err] = r.body->read(buf, sizeof buf);
    if (err || n == 0) break;
    body.append(buf, n);
  }
  w.header().set("X-Seen", r.header.get("X-Test"));
  w.writeHeader(201);
  w.write(r.method + " " + r.path + " ?" + r.rawQuery + " [" + body + "]");
}

class LocalServer : public ::testing::Test {
 protected:
  void SetUp() override {
    LocalHttpOptions options;
    options.maxBody = 32;
    serve(options);
  }

  void serve(const LocalHttpOptions& options) {
    if (server) server->close();
    auto [s, err] = LocalHttpServer::listen(options);
    ASSERT_FALSE(err) << err.message();
    server = std::move(s);
    Error serveErr = server->serve(
        echo, [](const Error& e) { ADD_FAILURE() << "server failed: " << e.message(); });
    ASSERT_FALSE(serveErr) << serveErr.message();
  }

  std::unique_ptr<LocalHttpServer> server;
};

TEST_F(LocalServer, HandsRequestsToTheHandlerAndAnswersWhatItCannotRead) {
  int port = server->port();
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string body;  // "" when not checked
  } cases[] = {
      {"a request",
       "POST /a%20b?x=1 HTTP/1.1\r\nHost: h\r\nX-Test: yes\r\nContent-Length: 3\r\n"
       "Connection: close\r\n\r\nabc",
       201, "POST /a b ?x=1 [abc]"},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", 201, "GET / ? []"},
      {"a malformed request line", "GET\r\n\r\n", 400, "Bad Request\n"},
      {"a bad escape in the path", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400, "Bad Request\n"},
      {"a body over the limit",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 33\r\n\r\n" + std::string(33, 'x'), 413,
       "Request Entity Too Large\n"},
      {"a handler that throws", "GET /throw HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 500,
       "Internal Server Error\n"},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: h\r\nHost: g\r\nConnection: close\r\n\r\n", 400,
       "Bad Request\n"},
  };
  for (const Case& c : cases) {
    bvtest::LoopbackReply r = bvtest::loopbackExchange(port, c.raw, 10s);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.error;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  bvtest::LoopbackReply seen = bvtest::loopbackExchange(port, cases[0].raw, 10s);
  EXPECT_EQ(seen.header["x-seen"], "yes");
}

// Requests on one kept-alive connection are answered in turn.
TEST_F(LocalServer, AnswersRequestsOnAKeptAliveConnection) {
  std::string two =
      "GET /one HTTP/1.1\r\nHost: h\r\n\r\nGET /two HTTP/1.1\r\nHost: h\r\nConnection: "
      "close\r\n\r\n";
  bvtest::LoopbackReply r = bvtest::loopbackExchange(server->port(), two, 10s);
  ASSERT_EQ(r.status, 201) << r.error;
  EXPECT_EQ(r.body, "GET /one ? []");
  size_t second = r.raw.find("HTTP/1.1 201", 1);
  ASSERT_NE(second, std::string::npos) << r.raw;
  EXPECT_NE(r.raw.find("GET /two ? []", second), std::string::npos) << r.raw;
  server->close();
  server->close();
  EXPECT_EQ(bvtest::loopbackRequest(server->port(), "GET", "/").status, 0);
}

// The headers given to the server go on every answer, the handler's and the
// server's own, over what the handler set.
TEST_F(LocalServer, PutsTheGivenHeadersOnEveryAnswer) {
  LocalHttpOptions options;
  options.maxBody = 32;
  options.answerHeaders = {{"X-Seen", "the server's"}, {"Cache-Control", "no-store"}};
  serve(options);
  for (const std::string& raw : std::vector<std::string>{
           "GET / HTTP/1.1\r\nHost: h\r\nX-Test: the handler's\r\nConnection: close\r\n\r\n",
           std::string("GET\r\n\r\n"),
           "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 33\r\n\r\n" + std::string(33, 'x'),
       }) {
    bvtest::LoopbackReply r = bvtest::loopbackExchange(server->port(), raw, 10s);
    EXPECT_NE(r.status, 0) << raw << ": " << r.error;
    EXPECT_EQ(r.header["x-seen"], "the server's") << raw;
    EXPECT_EQ(r.header["cache-control"], "no-store") << raw;
  }
}

// Connections over the limit are closed at once, unanswered; a place comes
// free when a connection closes.
TEST_F(LocalServer, ClosesConnectionsOverTheLimitAtOnce) {
  LocalHttpOptions options;
  options.maxConnections = 2;
  serve(options);
  int port = server->port();
  auto first = std::make_unique<bvtest::LoopbackConnection>(port);
  bvtest::LoopbackConnection second(port);
  ASSERT_TRUE(first->connected() && second.connected());
  bvtest::LoopbackConnection third(port);
  ASSERT_TRUE(third.connected());
  EXPECT_TRUE(third.closedByServer(10s));
  bvtest::LoopbackReply refused = bvtest::loopbackRequest(port, "GET", "/");
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.raw, "");
  // Once the server has seen a client leave, the next one is answered.
  first.reset();
  int status = 0;
  for (int i = 0; i < 100 && status == 0; i++) {
    status = bvtest::loopbackRequest(port, "GET", "/").status;
    if (status == 0) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 201);
  // The other one was served all along.
  bvtest::LoopbackReply served =
      second.exchange("GET /two HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 10s);
  EXPECT_EQ(served.status, 201) << served.error;
}

}  // namespace
}  // namespace bv
