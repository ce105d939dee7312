// URLs and server origins from outside: a parsed URL writes back to a text
// that parses to the same URL, and a normalised origin is a plain HTTPS
// origin that normalises to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "base/url.h"
#include "fuzz_support.h"

namespace {

// Go writes an empty fragment as nothing, so "x#" comes back as "x".
bool sameUrl(const bv::Url& a, const bv::Url& b) {
  auto fragment = [](const bv::Url& u) { return u.fragment.value_or(""); };
  return a.scheme == b.scheme && a.opaque == b.opaque && a.user == b.user && a.host == b.host &&
         a.path == b.path && a.rawQuery == b.rawQuery && a.forceQuery == b.forceQuery &&
         fragment(a) == fragment(b);
}

void checkUrl(std::string_view text) {
  auto [u, err] = bv::parseUrl(text);
  if (err) return;
  BV_FUZZ_CHECK(u.scheme == bv::asciiLower(u.scheme));
  std::string written = u.toString();
  // The agent's URLs are absolute. A relative reference may write as a text
  // that is refused ("//#x" as "#x": no URL before the fragment).
  if (u.scheme.empty()) return;
  auto [back, backErr] = bv::parseUrl(written);
  BV_FUZZ_CHECK(!backErr);
  BV_FUZZ_CHECK(sameUrl(back, u));
  BV_FUZZ_CHECK(back.toString() == written);
  (void)u.hostname();
  (void)u.port();
}

void checkOrigin(std::string_view text) {
  auto [origin, err] = bv::normalizeOrigin(text);
  if (err) {
    BV_FUZZ_CHECK(origin.empty() && err.message() == "enter an HTTPS server origin");
    return;
  }
  BV_FUZZ_CHECK(bv::hasPrefix(origin, "https://") && !bv::hasSuffix(origin, "/"));
  auto [again, againErr] = bv::normalizeOrigin(origin);
  BV_FUZZ_CHECK(!againErr && again == origin);
  auto [u, urlErr] = bv::parseUrl(origin);
  BV_FUZZ_CHECK(!urlErr);
  BV_FUZZ_CHECK(u.scheme == "https" && !u.host.empty() && !u.user && u.opaque.empty());
  BV_FUZZ_CHECK(u.path.empty() && u.rawQuery.empty() && !u.forceQuery && !u.fragment);
  std::string port = u.port();
  BV_FUZZ_CHECK(port.empty() || bv::parseIntInRange(port, 1, 65535));
  BV_FUZZ_CHECK(u.toString() == origin);
  // The forms a user types it in come to the same origin.
  auto [slashed, slashedErr] = bv::normalizeOrigin(" " + origin + "/ ");
  BV_FUZZ_CHECK(!slashedErr && slashed == origin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = bvfuzz::bytesOf(data, size);
  checkUrl(text);
  checkOrigin(text);
  return 0;
}
