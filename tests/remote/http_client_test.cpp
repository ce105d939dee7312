// The HTTPS client against the TLS test server: redirects, and bodies
// streamed to handlers (sizes, handler errors, servers that stall or cut
// the body short).
#include "remote/http_client.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/tls_server.h"

namespace bv {
namespace {

// A redirect from https to plain http is refused with a clear error before
// anything is sent to the plain URL (a listener on its port sees no
// connection), whatever the redirect's status and method. Redirects that
// stay on https are still followed.
TEST(HttpsClient, ARedirectFromHttpsToHttpIsRefusedBeforeAnythingIsSent) {
  bvtest::TlsTestServer server;
  bvtest::PlainListener plain;
  const std::string plainOrigin = "127.0.0.1:" + std::to_string(plain.port());
  struct Case {
    std::string method;
    int status;
    std::string location;
  } cases[] = {
      {"GET", 301, "http://" + plainOrigin + "/landing"},
      {"GET", 302, "http://" + plainOrigin + "/landing"},
      {"POST", 303, "http://" + plainOrigin + "/landing"},
      {"POST", 307, "http://" + plainOrigin + "/landing"},
      {"GET", 308, "http://" + plainOrigin + "/landing"},
      {"GET", 302, "HTTP://" + plainOrigin + "/landing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status) + " to " + c.location);
    server.onHttp([&](const bvtest::HttpExchange&) {
      return bvtest::HttpAnswer{c.status, {{"Location", c.location}}, "", false};
    });
    HttpClient client;
    client.rootsPem = server.caPem();
    ASSERT_TRUE(client.followRedirects);
    std::string url = server.origin() + "/moved";
    auto [resp, err] = httpDo(Context(), client, c.method, url, {}, "body", 1 << 16);
    ASSERT_TRUE(err) << "status " << resp.status;
    std::string op = c.method == "GET" ? "Get" : "Post";
    EXPECT_EQ(err.message(),
              op + " \"" + url + "\": redirect from https to a non-https URL refused");
    EXPECT_TRUE(is(err, errInsecureRedirect()));
  }
  EXPECT_EQ(plain.connections(), 0) << "a request went out over plain http";

  server.onHttp([&](const bvtest::HttpExchange& ex) {
    if (ex.target == "/landing") return bvtest::HttpAnswer{200, {}, "landed", false};
    return bvtest::HttpAnswer{302, {{"Location", server.origin() + "/landing"}}, "", false};
  });
  HttpClient client;
  client.rootsPem = server.caPem();
  auto [resp, err] = httpDo(Context(), client, "GET", server.origin() + "/moved", {}, "", 1 << 16);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "landed");
}

// What the handlers of one exchange saw.
struct Seen {
  int heads = 0;
  int status = 0;
  http::Headers header;
  std::vector<size_t> pieces;
  std::string body;

  // Handlers that record everything; stop, when set, decides what the body
  // handler answers once the piece is recorded.
  HttpStreamHandlers handlers(std::function<Error(const Seen&)> stop = nullptr) {
    HttpStreamHandlers h;
    h.head = [this](int st, const http::Headers& hd) {
      heads++;
      status = st;
      header = hd;
      return Error();
    };
    h.body = [this, stop](std::string_view piece) {
      pieces.push_back(piece.size());
      body.append(piece);
      return stop ? stop(*this) : Error();
    };
    return h;
  }
};

// Bytes that show a piece lost, repeated or out of order.
std::string patterned(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

HttpClient clientOf(const bvtest::TlsTestServer& server) {
  HttpClient client;
  client.rootsPem = server.caPem();
  return client;
}

// A body of some megabytes arrives in several pieces of bounded size, all
// of them, in order; httpDo over the same path keeps all of it, or exactly
// the first maxBody bytes.
TEST(HttpsStream, ALargeBodyArrivesInPiecesAndWhole) {
  bvtest::TlsTestServer server;
  const std::string payload = patterned(5 << 20);
  server.onHttp([&](const bvtest::HttpExchange&) {
    return bvtest::HttpAnswer{200, {{"X-Kind", "payload"}}, payload, false};
  });
  const std::string url = server.origin() + "/payload";

  Seen seen;
  auto [status, err] = httpStream(Context(), clientOf(server), "GET", url, {}, "", seen.handlers());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(seen.heads, 1);
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(seen.header.get("X-Kind"), "payload");
  EXPECT_GT(seen.pieces.size(), 1u);
  EXPECT_LE(*std::max_element(seen.pieces.begin(), seen.pieces.end()), size_t{1} << 20);
  EXPECT_TRUE(seen.body == payload) << "got " << seen.body.size() << " bytes";

  for (size_t maxBody : {payload.size(), payload.size() + 1, size_t{100000}, size_t{0}}) {
    SCOPED_TRACE(maxBody);
    auto [resp, doErr] = httpDo(Context(), clientOf(server), "GET", url, {}, "", maxBody);
    ASSERT_FALSE(doErr) << doErr.message();
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.header.get("X-Kind"), "payload");
    EXPECT_TRUE(resp.body == payload.substr(0, maxBody)) << "got " << resp.body.size();
  }
}

// An error of a handler ends the exchange and comes back as it was
// returned; errStopBody ends it early without one.
TEST(HttpsStream, HandlerErrorsEndTheExchangeUnchanged) {
  bvtest::TlsTestServer server;
  const std::string payload = patterned(3 << 20);
  server.onHttp([&](const bvtest::HttpExchange&) {
    return bvtest::HttpAnswer{200, {}, payload, false};
  });
  const std::string url = server.origin() + "/payload";
  const Error diskFull = Error::make("disk full");
  const Error badStatus = Error::make("payload HTTP status 200");

  // From the head handler: no body is handed over.
  {
    Seen seen;
    HttpStreamHandlers h = seen.handlers();
    h.head = [&](int, const http::Headers&) { return badStatus; };
    auto [status, err] = httpStream(Context(), clientOf(server), "GET", url, {}, "", h);
    EXPECT_TRUE(err == badStatus) << err.message();
    EXPECT_TRUE(seen.pieces.empty());
  }
  struct Case {
    const char* name;
    size_t afterBytes;  // the body handler answers once this much has arrived
    Error answer;
  } cases[] = {
      {"sink fails at once", 0, diskFull},
      {"sink fails midway", 1 << 20, diskFull},
      {"stop at once", 0, errStopBody()},
      {"stop midway", 1 << 20, errStopBody()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    int answered = 0;
    auto [status, err] = httpStream(Context(), clientOf(server), "GET", url, {}, "",
                                    seen.handlers([&](const Seen& s) {
                                      if (s.body.size() < c.afterBytes) return Error();
                                      answered++;
                                      return c.answer;
                                    }));
    EXPECT_EQ(answered, 1) << "the body went on after the handler's answer";
    EXPECT_LT(seen.body.size(), payload.size());
    EXPECT_TRUE(payload.compare(0, seen.body.size(), seen.body) == 0);
    if (c.answer == errStopBody()) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(status, 200);
    } else {
      EXPECT_TRUE(err == c.answer) << err.message();
    }
  }
}

// After redirects, head sees the final answer's status and header once,
// and the body handler only the final answer's body.
TEST(HttpsStream, HeadSeesTheFinalAnswerAfterRedirects) {
  bvtest::TlsTestServer server;
  server.onHttp([&](const bvtest::HttpExchange& ex) {
    if (ex.target == "/final") {
      return bvtest::HttpAnswer{203, {{"X-Final", "yes"}}, "final body", false};
    }
    std::string next = ex.target == "/first" ? "/second" : "/final";
    return bvtest::HttpAnswer{
        302, {{"Location", server.origin() + next}, {"X-Final", "no"}}, "redirect body", false};
  });
  Seen seen;
  auto [status, err] = httpStream(Context(), clientOf(server), "GET", server.origin() + "/first",
                                  {}, "", seen.handlers());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(status, 203);
  EXPECT_EQ(seen.heads, 1);
  EXPECT_EQ(seen.status, 203);
  EXPECT_EQ(seen.header.get("X-Final"), "yes");
  EXPECT_EQ(seen.body, "final body");
  EXPECT_EQ(server.requests().size(), 3u);

  // Not following: the redirect is the answer, its body included.
  HttpClient noFollow = clientOf(server);
  noFollow.followRedirects = false;
  Seen first;
  auto [st, noErr] =
      httpStream(Context(), noFollow, "GET", server.origin() + "/first", {}, "", first.handlers());
  ASSERT_FALSE(noErr) << noErr.message();
  EXPECT_EQ(st, 302);
  EXPECT_EQ(first.status, 302);
  EXPECT_EQ(first.body, "redirect body");
}

// A streamed exchange refuses a redirect to plain http as httpDo does,
// before anything reaches the plain port and before any handler runs.
TEST(HttpsStream, ARedirectToHttpIsRefusedBeforeAnyHandler) {
  bvtest::TlsTestServer server;
  bvtest::PlainListener plain;
  server.onHttp([&](const bvtest::HttpExchange&) {
    return bvtest::HttpAnswer{
        302, {{"Location", "http://127.0.0.1:" + std::to_string(plain.port()) + "/x"}}, "", false};
  });
  Seen seen;
  const std::string url = server.origin() + "/payload";
  auto [status, err] = httpStream(Context(), clientOf(server), "GET", url, {}, "", seen.handlers());
  ASSERT_TRUE(err);
  EXPECT_TRUE(is(err, errInsecureRedirect())) << err.message();
  EXPECT_EQ(err.message(), "Get \"" + url + "\": redirect from https to a non-https URL refused");
  EXPECT_EQ(seen.heads, 0);
  EXPECT_TRUE(seen.pieces.empty());
  EXPECT_EQ(plain.connections(), 0);
}

// A body the server does not finish is an error, never a success: one that
// stalls ends at the client's time-out, one cut short by the end of the
// connection at once. The pieces that did arrive were handed over.
TEST(HttpsStream, AnUnfinishedBodyIsAnError) {
  bvtest::TlsTestServer server;
  const std::string part = patterned(200000);
  struct Case {
    const char* name;
    std::optional<size_t> declaredLength;
    bool stallAfterBody;
  } cases[] = {
      {"stalls with a length", 1 << 20, true},
      {"stalls without a length", std::nullopt, true},
      {"closes before the length", 1 << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.onHttp([&](const bvtest::HttpExchange&) {
      bvtest::HttpAnswer a(200, {}, part);
      a.declaredLength = c.declaredLength;
      a.stallAfterBody = c.stallAfterBody;
      return a;
    });
    HttpClient client = clientOf(server);
    client.timeout = std::chrono::seconds(2);
    const std::string url = server.origin() + "/payload";
    Seen seen;
    auto start = std::chrono::steady_clock::now();
    auto [status, err] = httpStream(Context(), client, "GET", url, {}, "", seen.handlers());
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err) << "status " << status << ", " << seen.body.size() << " bytes";
    EXPECT_EQ(err.message().rfind("Get \"" + url + "\": ", 0), 0u) << err.message();
    EXPECT_TRUE(seen.body == part) << "got " << seen.body.size() << " bytes";
    // The time-out bounds the whole exchange, not each wait for data (with
    // room for a slow machine, far below a hang).
    EXPECT_LT(took, client.timeout + std::chrono::seconds(8));
    auto [resp, doErr] = httpDo(Context(), client, "GET", url, {}, "", 4 << 20);
    EXPECT_TRUE(doErr) << "httpDo took " << resp.body.size() << " bytes as a whole answer";
  }
}

}  // namespace
}  // namespace bv
