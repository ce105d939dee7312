// The loopback HTTP server on its own: what reaches the handler, and the
// answers the server makes itself for requests it cannot read or serve.
#include "app/local_http_server.h"

#include <stdexcept>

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

}  // namespace
}  // namespace bv
