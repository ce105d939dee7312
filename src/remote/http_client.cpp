/*
 * Builds the buffered request on top of the streaming one, and holds the errors and redirect check
 * that the platform clients share. The two handlers write into a local response, which is returned
 * only if the stream ends without error.
 */
#include "remote/http_client.h"

#include "base/strings.h"
#include "base/url.h"

namespace bv {

const Error& errInsecureRedirect() {
  static const Error e = Error::make("redirect from https to a non-https URL refused");
  return e;
}

const Error& errStopBody() {
  static const Error e = Error::make("body not wanted");
  return e;
}

// The answer's body is kept up to maxBody bytes; the rest is not read.
Result<HttpResponse> httpDo(const Context& ctx, const HttpClient& client, std::string_view method,
                            const std::string& url, const http::Headers& header,
                            std::string_view body, size_t maxBody) {
  HttpResponse resp;
  HttpStreamHandlers keep;
  keep.head = [&](int status, const http::Headers& h) {
    resp.status = status;
    resp.header = h;
    return Error();
  };
  keep.body = [&](std::string_view piece) {
    // Cannot underflow, since each append is cut to the room left. With maxBody 10 and 8 bytes
    // kept, a 5-byte piece adds 2 and stops the exchange; a 2-byte piece fits and does not.
    size_t room = maxBody - resp.body.size();
    resp.body.append(piece.substr(0, room));
    return piece.size() > room ? errStopBody() : Error();
  };
  auto [status, err] = httpStream(ctx, client, method, url, header, body, keep);
  if (err) return err;
  return {std::move(resp), Error()};
}

Error redirectAwayFromHttps(std::string_view url, int status, const http::Headers& header) {
  // Lower-cased first, so "HTTPS:" counts too.
  if (status < 300 || status > 399 || !hasPrefix(asciiLower(url), "https:")) return Error();
  auto [to, err] = parseUrl(header.get("Location"));
  // A relative Location (also "//host/path") stays on https.
  if (err || to.scheme.empty() || to.scheme == "https") return Error();
  return errInsecureRedirect();
}

}  // namespace bv
