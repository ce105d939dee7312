#include "app/origin.h"

#include "base/strings.h"
#include "base/url.h"

namespace bv {

Result<std::string> normalizeOrigin(std::string_view text) {
  const Error invalid = Error::make("enter an HTTPS server origin");
  auto [u, err] = parseUrl(trimSpace(text));
  // A bare "?" or "#" counts as a query or fragment too: an origin has neither.
  if (err || u.host.empty() || u.user || u.scheme != "https" || !u.opaque.empty() ||
      (!u.path.empty() && u.path != "/") || !u.rawQuery.empty() || u.forceQuery || u.fragment) {
    return {{}, invalid};
  }
  std::string out = u.toString();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return {out, Error()};
}

}  // namespace bv
