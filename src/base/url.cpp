/*
 * Splits a URL into its parts, writes the parts back as text, and reduces a server address to a
 * bare HTTPS origin. parseUrl cuts pieces off one shrinking view: the fragment, the scheme, the
 * query, then the authority, and what is left is the path. The order matters: a '?' after the '#'
 * belongs to the fragment, and a '/' in the query must not end the host. Apart from the
 * lower-cased scheme, parts stay as written, with escapes not decoded. normalizeOrigin runs the
 * parser, refuses the parts an origin may not have, and writes the rest with toString.
 */
#include "base/url.h"

#include "base/hex.h"
#include "base/strings.h"

namespace bv {

namespace {

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

Error urlError(std::string_view op, std::string_view raw, const std::string& what) {
  return Error::make(std::string(op) + " " + quote(raw) + ": " + what);
}

// Characters a host may hold as they are (letters, digits, the unreserved
// marks and the sub-delimiters), as the Go parser allows.
bool hostCharAllowed(char c) {
  // Bytes from 0x80 up belong to non-ASCII characters and pass without being decoded. The cast is
  // needed because plain char may be signed.
  if (isAlnum(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

// Expects the text from the ':' on, or nothing. A lone ':' passes, as the loop then has no digit
// to look at, and the size of the number is not checked: ":99999" passes.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Error checkEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    // An escape cut off by the end fails as well: in "a%2" the '%' is at 1 and 1 + 2 reaches the
    // size 3, so the message quotes "%2".
    if (i + 2 >= s.size() || hexDigit(s[i + 1]) < 0 || hexDigit(s[i + 2]) < 0) {
      std::string bad(s.substr(i, std::min<size_t>(3, s.size() - i)));
      return Error::make("invalid URL escape " + quote(bad));
    }
  }
  return Error();
}

Error parseHost(std::string_view host) {
  if (hasPrefix(host, "[")) {
    // The colons inside the brackets are not port separators, so the port is looked for only after
    // the last ']': "[::1]:80" leaves ":80".
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error::make("missing ']' in host");
    if (!validOptionalPort(host.substr(close + 1))) {
      return Error::make("invalid port " + quote(host.substr(close + 1)) + " after host");
    }
    return Error();
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && !validOptionalPort(host.substr(colon))) {
    return Error::make("invalid port " + quote(host.substr(colon)) + " after host");
  }
  if (Error e = checkEscapes(host)) return e;
  for (char c : host) {
    // A '%' may pass here because checkEscapes has already found two hex digits after each one.
    if (c != '%' && !hostCharAllowed(c)) {
      return Error::make("invalid character " + quote(std::string(1, c)) + " in host name");
    }
  }
  return Error();
}

}  // namespace

Result<Url> parseUrl(std::string_view raw) {
  Url u;
  std::string_view rest = raw;
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    if (Error e = checkEscapes(*u.fragment)) return urlError("parse", raw, e.message());
    rest = rest.substr(0, hash);
  }
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return urlError("parse", raw, "invalid control character in URL");
    }
  }
  // The fragment is gone by now, so "#top" counts as empty too.
  if (rest.empty()) return urlError("parse", raw, "empty url");

  // Scheme: a letter, then letters, digits, '+', '-' or '.', ended by ':'.
  for (size_t i = 0; i < rest.size(); i++) {
    // The scan stops at the first character that cannot be in a scheme, and without a ':' there
    // the text has no scheme. "localhost:8080" therefore gets the scheme "localhost", while "1a:b"
    // has none, as a digit may not come first.
    char c = rest[i];
    if (isAlnum(c) && !(i == 0 && c >= '0' && c <= '9')) continue;
    if (i > 0 && (c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return urlError("parse", raw, "missing protocol scheme");
      u.scheme = asciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (hasSuffix(rest, "?") && rest.find('?') == rest.size() - 1) {
    u.forceQuery = true;
    rest = rest.substr(0, rest.size() - 1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!hasPrefix(rest, "/")) {
    if (!u.scheme.empty()) {
      // With a scheme but no leading slash there is no host or path to split: "mailto:x" ends here
      // with "x" as its opaque part.
      u.opaque = std::string(rest);
      return {u, Error()};
    }
    // Without a scheme, a colon before the first slash would read as one when the text is parsed
    // again, so "1a:b" fails while "a/b:c" is a plain path.
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return urlError("parse", raw, "first path segment in URL cannot contain colon");
    }
  }

  if (hasPrefix(rest, "//") && (!u.scheme.empty() || !hasPrefix(rest, "///"))) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    } else {
      rest = {};
    }
    // The last '@' ends the user information, so "a@b@h" gives the user "a@b" and the host "h".
    size_t at = authority.rfind('@');
    std::string_view host = authority;
    if (at != std::string_view::npos) {
      u.user = std::string(authority.substr(0, at));
      host = authority.substr(at + 1);
    }
    if (Error e = parseHost(host)) return urlError("parse", raw, e.message());
    u.host = std::string(host);
  }
  if (Error e = checkEscapes(rest)) return urlError("parse", raw, e.message());
  u.path = std::string(rest);
  return {u, Error()};
}

std::string Url::toString() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!host.empty() || !path.empty() || user) out += "//";
      if (user) out += *user + "@";
      out += host;
    }
    if (!path.empty() && path[0] != '/' && !host.empty()) out += '/';
    out += path;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  // An empty fragment is dropped, so a bare '#' at the end does not survive parsing and writing.
  if (fragment && !fragment->empty()) out += "#" + *fragment;
  return out;
}

std::string Url::hostname() const {
  std::string_view h = host;
  if (hasPrefix(h, "[")) {
    size_t close = h.find(']');
    // For "[::1]:80" the ']' is at 4, and the 3 characters from index 1 give "::1".
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string Url::port() const {
  std::string_view h = host;
  size_t start = 0;
  // A colon counts only after the ']'. In "[::1]" the last colon is at 2, before the bracket at 4,
  // so there is no port.
  if (hasPrefix(h, "[")) start = h.find(']');
  if (start == std::string_view::npos) return "";
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos || colon < start) return "";
  return std::string(h.substr(colon + 1));
}

Result<std::string> normalizeOrigin(std::string_view text) {
  // One error serves all refusals, so the parser's own message does not reach the caller.
  const Error invalid = Error::make("enter an HTTPS server origin");
  auto [u, err] = parseUrl(trimSpace(text));
  // A bare "?" or "#" counts as a query or fragment too: an origin has neither.
  if (err || u.host.empty() || u.user || u.scheme != "https" || !u.opaque.empty() ||
      (!u.path.empty() && u.path != "/") || !u.rawQuery.empty() || u.forceQuery || u.fragment) {
    return invalid;
  }
  // The parser takes any run of digits as a port; an origin's port is one
  // that a connection can use. An empty port (a bare ':') means the default.
  if (std::string port = u.port(); !port.empty() && !parseIntInRange(port, 1, 65535)) {
    return invalid;
  }
  // A host cannot begin or end with white space; the parser lets through
  // the non-ASCII kinds (U+00A0), which a later trim would take off the
  // saved origin and so change it.
  if (trimSpace(u.host) != u.host) return invalid;
  std::string out = u.toString();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return {out, Error()};
}

}  // namespace bv
