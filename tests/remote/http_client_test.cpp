// The HTTPS client against the TLS test server: what it does with redirects.
#include "remote/http_client.h"

#include <string>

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

}  // namespace
}  // namespace bv
