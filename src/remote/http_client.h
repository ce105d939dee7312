// The HTTPS client the agent talks to its server with. The client is a value
// that callers hand in, so tests can hand in one that trusts a test CA.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace bv {

struct HttpClient {
  // PEM certificates trusted as roots instead of the platform's store; empty
  // means the platform's default trust (the system CA store on Linux, the
  // Windows certificate store).
  std::string rootsPem;
  // false: a redirect answer is the final answer. true: redirects are
  // followed, except one from https to any other scheme, which fails the
  // exchange (errInsecureRedirect) before anything is sent there.
  bool followRedirects = true;
  // A limit for the whole exchange; zero means none.
  Duration timeout{0};
};

struct HttpResponse {
  int status = 0;
  http::Headers header;
  std::string body;  // at most the first maxBody bytes of the answer's body
};

// Sends one request and reads the answer, keeping at most maxBody bytes of
// its body (the rest is not read). A transport failure (connection, TLS,
// time-out, the end of ctx) is an error "METHOD "URL": cause"; the end of
// ctx is recognisable by is().
Result<HttpResponse> httpDo(const Context& ctx, const HttpClient& client, std::string_view method,
                            const std::string& url, const http::Headers& header,
                            std::string_view body, size_t maxBody);

// "redirect from https to a non-https URL refused": the cause (recognisable
// by is()) of an exchange that ended at such a redirect.
const Error& errInsecureRedirect();

// For the platforms' clients: errInsecureRedirect() when an answer to an
// https URL is a redirect to another scheme (which the client has not
// followed); otherwise no error.
Error redirectAwayFromHttps(std::string_view url, int status, const http::Headers& header);

}  // namespace bv
