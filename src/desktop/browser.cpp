#include "desktop/browser.h"

#include <string_view>

#include "base/log.h"
#include "base/url.h"

namespace bv {

namespace {

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A DNS name or an IPv4 address (letters, digits, dots and hyphens), or an
// IPv6 address in brackets; an optional port the parser has checked.
bool isPlainHost(const Url& u) {
  std::string name = u.hostname();
  if (name.empty()) return false;
  bool bracketed = u.host.front() == '[';
  for (char c : name) {
    bool ok = bracketed ? (isAsciiAlnum(c) || c == ':' || c == '.')
                        : (isAsciiAlnum(c) || c == '.' || c == '-');
    if (!ok) return false;
  }
  return true;
}

// The characters a URL holds as they are (RFC 3986: unreserved, reserved
// and '%' of an escape); spaces, quotes, angle brackets, backslashes and
// bytes above 0x7F must come escaped.
bool isUrlText(std::string_view s) {
  constexpr std::string_view kMarks = "-._~:/?#[]@!$&'()*+,;=%";
  for (char c : s) {
    if (!isAsciiAlnum(c) && kMarks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

Error openBrowser(const std::string& url) {
  auto [u, err] = parseUrl(url);
  if (err || u.scheme != "https") return Error::make("open browser: only https links are opened");
  if (!u.opaque.empty() || u.user || !isPlainHost(u) || !isUrlText(url)) {
    return Error::make("open browser: not a plain https link");
  }
  std::string origin = "https://" + u.host;
  logLine("open browser: " + origin);
  return launchBrowser(url, origin);
}

Error openLoopbackPage(int port) {
  if (port <= 0 || port > 65535) return Error::make("open browser: invalid port");
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  logLine("open browser: " + url);
  return launchLoopbackPage(url);
}

}  // namespace bv
