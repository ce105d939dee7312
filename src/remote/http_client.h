// The HTTPS client the agent talks to its server with. The client is a value
// that callers hand in, so tests can hand in one that trusts a test CA.
#pragma once

#include <cstddef>
#include <functional>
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

struct HttpStreamHandlers {
  // Once, with the final answer's status and header (after redirects); an
  // error ends the exchange and is returned unchanged.
  std::function<Error(int status, const http::Headers& header)> head;
  // Each piece of the final answer's body as it arrives; an error ends the
  // exchange and is returned unchanged, except errStopBody(), which ends it
  // early without error.
  std::function<Error(std::string_view piece)> body;
};

// "body not wanted": a body handler's way to end the exchange early; the
// exchange then ends without error.
const Error& errStopBody();

// Like httpDo, but the body is handed to handlers.body instead of being
// kept; a body of any size passes through in pieces of bounded size. A
// transport failure is an error "METHOD "URL": cause" as for httpDo; the
// whole exchange, body included, ends within client.timeout. Returns the
// final answer's status.
Result<int> httpStream(const Context& ctx, const HttpClient& client, std::string_view method,
                       const std::string& url, const http::Headers& header, std::string_view body,
                       const HttpStreamHandlers& handlers);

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
