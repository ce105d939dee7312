/*
 * Vets a URL for both dialWebSocket implementations before either creates a connection.
 */
#include "remote/websocket.h"

namespace bv {

Result<Url> websocketUrl(const std::string& url) {
  auto [u, err] = parseUrl(url);
  if (err) return err;
  if (u.scheme != "wss" || u.host.empty()) {
    return Error::make("websocket: bad scheme or host in " + url);
  }
  return {std::move(u), Error()};
}

}  // namespace bv
