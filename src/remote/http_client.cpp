#include "remote/http_client.h"

#include "base/strings.h"
#include "base/url.h"

namespace bv {

const Error& errInsecureRedirect() {
  static const Error e = Error::make("redirect from https to a non-https URL refused");
  return e;
}

Error redirectAwayFromHttps(std::string_view url, int status, const http::Headers& header) {
  if (status < 300 || status > 399 || !hasPrefix(asciiLower(url), "https:")) return Error();
  auto [to, err] = parseUrl(header.get("Location"));
  // A relative Location (also "//host/path") stays on https.
  if (err || to.scheme.empty() || to.scheme == "https") return Error();
  return errInsecureRedirect();
}

}  // namespace bv
