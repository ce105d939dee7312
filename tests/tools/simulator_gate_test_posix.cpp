// The local simulator's loopback port drives a real agent, so any web page
// the user opens must not be able to: it takes only requests with the run's
// token or from its own page, and never lets a control byte of a
// Content-Type value travel into an envelope or back into a header. Its own
// page, which holds no secret, is the one thing served without either.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "page.h"
#include "simulator.h"
#include "support/tempdir.h"

namespace bv {
namespace {

using namespace std::chrono_literals;

// Origin is judged first. A listed origin is admitted even with a wrong token, an unlisted one is
// refused even with the right token, and an empty origin leaves the token to decide. Both
// comparisons are exact: another port, https or a trailing slash makes a different origin, and a
// token one character short or long fails.
TEST(SimulatorGate, AdmitsTheTokenOrTheOwnPageAlone) {
  const std::string token(32, 'a');
  bvsim::ApiGate gate(token, {"http://127.0.0.1:9080", "http://localhost:9080"});
  struct Case {
    const char* origin;
    std::string token;
    bool admitted;
  } cases[] = {
      {"", token, true},
      {"", "", false},
      {"", std::string(32, 'b'), false},
      {"", std::string(31, 'a'), false},
      {"", token + "a", false},
      {"http://127.0.0.1:9080", "", true},
      {"http://localhost:9080", "", true},
      {"http://127.0.0.1:9080", std::string(32, 'b'), true},
      {"http://127.0.0.1:9081", "", false},
      {"https://127.0.0.1:9080", "", false},
      {"http://127.0.0.1:9080/", "", false},
      {"http://evil.example", "", false},
      {"http://evil.example", token, false},  // a cross-site page, whatever it holds
      {"null", token, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gate.admits(c.origin, c.token), c.admitted) << c.origin << " / " << c.token;
  }
  // Without a token of its own the gate admits no token at all.
  EXPECT_FALSE(bvsim::ApiGate("", {}).admits("", ""));

  // Two tokens are drawn because a generator that returned a constant would still pass the length
  // check.
  auto [a, aErr] = bvsim::newApiToken();
  auto [b, bErr] = bvsim::newApiToken();
  ASSERT_FALSE(aErr || bErr);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

// Each type goes through the checker, the envelope on its way out and the answer on its way back,
// so a check dropped from one of the three shows up. A tab counts as a control byte here, although
// HTTP allows it as white space inside a header value.
TEST(SimulatorGate, ContentTypesWithControlBytesNeverTravel) {
  // The last string gives its length explicitly; without the 3 it would end at the zero byte and
  // become a plain "a", with no control byte left to test.
  for (std::string type : {std::string("text/plain\r\nX-Injected: 1"), std::string("a\nb"),
                           std::string("a\rb"), std::string("text/plain;\tcharset=utf-8"),
                           std::string("a\x01"), std::string("a\x7f"), std::string("a\0b", 3)}) {
    // PrintToString writes the control bytes as escapes, so a failure message stays readable.
    SCOPED_TRACE(testing::PrintToString(type));
    EXPECT_FALSE(bvsim::isCleanContentType(type));
    auto [m, err] = bvsim::requestEnvelope("1", "POST", "/api/v1/pc/active", type, "{}");
    EXPECT_TRUE(err);
    // Apart from its content type this is an ordinary 200 response, so the 502 below can only come
    // from that type.
    BrokerMessage response;
    response.type = "response";
    response.status = "200";
    response.contentType = type;
    bvsim::Answer a = bvsim::answerOf(response);
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.body, "the agent's response content type holds control characters\n");
  }
  // The counterpart: spaces and quotes are printable and must pass unchanged. The target is also
  // split at the question mark, so "/api/v1/mp3/send?x=1" leaves "x=1" as the query.
  auto [m, err] = bvsim::requestEnvelope("1", "POST", "/api/v1/mp3/send?x=1",
                                         "multipart/form-data; boundary=\"a b\"", "{}");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(m.contentType, "multipart/form-data; boundary=\"a b\"");
  EXPECT_EQ(m.query, "x=1");
}

// ---------------------------------------------------------------- the process

struct Raw {
  int status = 0;  // 0: no answer
  std::string body;
};

// One HTTP/1.1 exchange over a fresh connection to 127.0.0.1:port, with the
// request's bytes exactly as given.
Raw talk(int port, const std::string& request) {
  // Stays at status 0 when the socket, the connection or the send fails, or when what comes back
  // does not start as an HTTP/1.1 answer.
  Raw out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  // Limits each recv to ten seconds, so a simulator that stays silent fails the case and does not
  // hang the test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise SIGPIPE
  // would end the test program. A send that takes only part of the request counts as no answer.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    std::string got;
    char buf[4096];
    // Reads until the peer closes, or until an error or the time limit. This relies on the
    // "Connection: close" that request() sends: on a connection kept open, every exchange would
    // wait out the limit.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
    if (got.rfind("HTTP/1.1 ", 0) == 0) {
      // "HTTP/1.1 " is 9 characters long, so for "HTTP/1.1 403 Forbidden" atoi starts at the 4 and
      // stops at the space, giving 403.
      out.status = std::atoi(got.c_str() + 9);
      size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) out.body = got.substr(end + 4);
    }
  }
  ::close(fd);
  return out;
}

// Header lines are given without their line ends and are not checked, which lets a test put
// control bytes into a value. Host, Connection and, for a non-empty body, Content-Length are added
// here, so callers leave them out.
std::string request(const std::string& method, const std::string& target,
                    const std::vector<std::string>& headers, const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const std::string& h : headers) r += h + "\r\n";
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// The text after `prefix` on the simulator's output, up to the next space
// or line end; "" when it has not printed it.
std::string after(const std::string& out, const std::string& prefix) {
  size_t at = out.find(prefix);
  if (at == std::string::npos) return "";
  size_t start = at + prefix.size();
  // With no space or line end after the value, find_first_of gives npos and substr takes the rest,
  // so a line still being printed can yield a cut value.
  return out.substr(start, out.find_first_of(" \n", start) - start);
}

// No agent ever connects here, so the answer shows how far a request came: 503 means it passed the
// gate, 403 that it was stopped there.
TEST(SimulatorGate, TheLoopbackPortRefusesOtherSitesAndStrangers) {
  bvtest::TempDir dir;
  bvtest::Child sim(BV_SIMULATOR_EXE,
                    {"--https-port", "0", "--http-port", "0", "--pki-dir", dir.file("pki")});
  std::string token, port;
  // Waits at most 400 times 50 ms, which is 20 seconds, and stops early if the simulator ends.
  for (int i = 0; i < 400 && (token.empty() || port.empty()) && sim.running(); i++) {
    std::this_thread::sleep_for(50ms);
    std::string out = sim.outSoFar();
    token = after(out, "API token ");
    port = after(out, "device API http://127.0.0.1:");
    // after() stops only at a space or line end, so the path that follows the port is still
    // attached and is cut off at the slash.
    port = port.substr(0, port.find('/'));
  }
  ASSERT_EQ(token.size(), 32u) << sim.outSoFar() << sim.errSoFar();
  ASSERT_FALSE(port.empty());
  // The page's link carries the token after '#', which a browser keeps to
  // itself.
  EXPECT_EQ(after(sim.outSoFar(), "page http://127.0.0.1:"), port + "/#token=" + token);
  // stoi throws on an empty string, so the check on port has to come first.
  const int p = std::stoi(port);
  const std::string own = "Origin: http://127.0.0.1:" + port;
  const std::string withToken = "X-Simulator-Token: " + token;
  const std::string forbidden =
      "forbidden: send the token the simulator printed at its start in the X-Simulator-Token "
      "header\n";
  const std::string noAgent = "no agent is connected to the simulator\n";
  const std::string badType = "the Content-Type header holds control characters\n";
  const std::string pageOnlyGet = "method not allowed: the page and its script take GET only\n";
  // The requests are complete texts built with the table, so the token and port must be known by
  // this point.
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"no token", request("GET", "/api/v1/pc/status", {}), 403, forbidden},
      {"a wrong token",
       request("GET", "/api/v1/pc/status", {"X-Simulator-Token: " + std::string(32, '0')}), 403,
       forbidden},
      {"the token", request("GET", "/api/v1/pc/status", {withToken}), 503, noAgent},
      {"the agent list without the token", request("GET", "/simulator/agents", {}), 403, forbidden},
      {"the agent list", request("GET", "/simulator/agents", {withToken}), 200, "[]\n"},
      {"a form a cross-site page posts",
       request("POST", "/api/v1/pc/active",
               {"Origin: http://evil.example", "Content-Type: text/plain"}, "{\"active\":true}"),
       403, forbidden},
      {"a cross-site page that has the token",
       request("POST", "/api/v1/pc/active", {"Origin: http://evil.example", withToken}, "{}"), 403,
       forbidden},
      {"a preflight",
       request("OPTIONS", "/api/v1/pc/active",
               {"Origin: http://evil.example", "Access-Control-Request-Method: POST"}),
       403, forbidden},
      {"a sandboxed page", request("POST", "/api/v1/pc/active", {"Origin: null"}, "{}"), 403,
       forbidden},
      {"its own page", request("POST", "/api/v1/pc/active", {own}, "{}"), 503, noAgent},
      {"its own page by name",
       request("GET", "/api/v1/pc/status", {"Origin: http://localhost:" + port}), 503, noAgent},
      {"a page on another port",
       request("GET", "/api/v1/pc/status", {"Origin: http://127.0.0.1:1"}), 403, forbidden},
      {"a tab in the Content-Type",
       request("POST", "/api/v1/pc/active", {withToken, "Content-Type: text/plain;\tcharset=utf-8"},
               "{}"),
       400, badType},
      {"a clean Content-Type",
       request("POST", "/api/v1/pc/active", {withToken, "Content-Type: application/json"}, "{}"),
       503, noAgent},
      {"the page, opened without the token", request("GET", "/", {}), 200,
       bvsim::pageFile("GET", bvsim::kPagePath)->body},
      {"the page's script", request("GET", "/simulator/page.js", {}), 200,
       bvsim::pageFile("GET", bvsim::kPageScriptPath)->body},
      {"a form a cross-site page posts to the page",
       request("POST", "/", {"Origin: http://evil.example"}, "x"), 405, pageOnlyGet},
      {"the schedule without the token", request("GET", "/api/v1/esp/audio-sched", {}), 403,
       forbidden},
      {"the schedule with the token", request("GET", "/api/v1/esp/audio-sched", {withToken}), 503,
       noAgent},
      {"a block run from its own page",
       request("POST", "/api/v1/esp/audio-sched/run", {own}, "{\"index\":0}"), 503, noAgent},
      {"another path without the token", request("GET", "/index.html", {}), 403, forbidden},
  };
  for (const Case& c : cases) {
    Raw r = talk(p, c.request);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  // Bytes the HTTP parser lets through into a header value never reach an
  // envelope; those it does not let through end the exchange.
  for (std::string bad : {std::string("a\x01"), std::string("a\x7f"), std::string("a\x1f")}) {
    // Status 0 is what talk() reports when the connection ends without an answer. A 503 here would
    // mean that the byte had passed the check.
    Raw r =
        talk(p, request("POST", "/api/v1/pc/active", {withToken, "Content-Type: " + bad}, "{}"));
    EXPECT_TRUE(r.status == 400 || r.status == 0)
        << testing::PrintToString(bad) << ": " << r.status;
    if (r.status == 400) {
      EXPECT_EQ(r.body, badType);
    }
  }
  // Refusals are logged to the error output with method and path; the rows above that ask for the
  // status without a valid token cause this one.
  EXPECT_NE(sim.errSoFar().find("refused GET /api/v1/pc/status"), std::string::npos)
      << sim.errSoFar();
  sim.signal(SIGTERM);
  EXPECT_EQ(sim.wait().exitCode, 0);
}

}  // namespace
}  // namespace bv
