// URL parsing and writing with the rules of Go's net/url for the absolute
// URLs the agent handles (server origins, the broker socket, update links).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace bv {

struct Url {
  std::string scheme;               // lower case
  std::string opaque;               // "scheme:opaque" forms without "//"
  std::optional<std::string> user;  // the raw user information, when present
  std::string host;                 // host with optional ":port", as written
  std::string path;                 // the raw (escaped) path
  std::string rawQuery;
  bool forceQuery = false;              // a "?" with nothing after it
  std::optional<std::string> fragment;  // the raw fragment, when a '#' is present

  std::string toString() const;
  // The host without its port (brackets of an IPv6 literal removed).
  std::string hostname() const;
  std::string port() const;
};

Result<Url> parseUrl(std::string_view raw);

// Accepts an HTTPS origin (host, optional port 1..65535, no user information,
// path empty or "/", no query or fragment), surrounding white space allowed, and
// returns it without trailing slashes. Anything else fails with
// "enter an HTTPS server origin".
Result<std::string> normalizeOrigin(std::string_view text);

}  // namespace bv
