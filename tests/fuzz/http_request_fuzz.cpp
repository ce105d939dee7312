// In-memory HTTP requests from outside bytes (the first two bytes split the
// rest into method, target and body) and the query and path decoders on
// them: the strict and lax query parses agree, escapes decode as written,
// and a request made keeps the method, the decoded path and the body given.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http.h"
#include "fuzz_support.h"

namespace {

// The parameter is unsigned because std::isalnum is undefined for negative values, which a plain
// char above 0x7F can give.
bool isTokenChar(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether s holds an escaped NUL ("%00").
bool escapesNul(std::string_view s) {
  // Written as i + 2 < size because size() - 2 would wrap around for texts shorter than two bytes.
  for (size_t i = 0; i + 2 < s.size(); i++) {
    if (s[i] == '%' && s[i + 1] == '0' && s[i + 2] == '0') return true;
  }
  return false;
}

// Every byte of s as %XX.
std::string escapeAll(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that c >> 4 stays within 0 to 15: byte 0xE9 gives 14 and 9, hence "%E9".
  for (unsigned char c : s) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// A '%' not followed by two hexadecimal digits.
bool hasBadEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    // The length test comes first and keeps both lookups in range; a cut-off "%4" at the end
    // counts as bad.
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return true;
    i += 2;
  }
  return false;
}

std::string readAll(bv::http::BodyReader& body) {
  std::string out;
  // A small buffer, so that a body over 37 bytes takes several reads.
  char buf[37];
  for (;;) {
    auto [n, err] = body.read(buf, sizeof buf);
    BV_FUZZ_CHECK(!err && n <= sizeof buf);
    if (n == 0) return out;
    out.append(buf, n);
  }
}

void checkPath(std::string_view escaped) {
  auto [path, err] = bv::http::unescapePath(escaped);
  BV_FUZZ_CHECK(!err == !hasBadEscape(escaped));
  if (err) {
    BV_FUZZ_CHECK(path.empty());
    return;
  }
  BV_FUZZ_CHECK(path.size() <= escaped.size());
  if (path.find('\0') != std::string::npos) {
    BV_FUZZ_CHECK(escaped.find('\0') != std::string_view::npos || escapesNul(escaped));
  }
  // '+' stays itself in a path.
  BV_FUZZ_CHECK(std::count(path.begin(), path.end(), '+') >=
                std::count(escaped.begin(), escaped.end(), '+'));
  // With every byte escaped, even a '%' or '+' in the path must come back as itself.
  auto [again, againErr] = bv::http::unescapePath(escapeAll(path));
  BV_FUZZ_CHECK(!againErr && again == path);
}

void checkQuery(std::string_view raw) {
  bv::http::Query lax = bv::http::parseQuery(raw);
  auto [strict, err] = bv::http::parseQueryStrict(raw);
  if (!err) BV_FUZZ_CHECK(strict == lax);
  // The ';' is looked for in the raw text: "a=1;b=2" must fail, while "a=1%3Bb=2" may pass.
  BV_FUZZ_CHECK(!err == (raw.find(';') == std::string_view::npos && !hasBadEscape(raw)));
  size_t values = 0;
  for (const auto& [key, list] : lax) {
    BV_FUZZ_CHECK(!list.empty());
    values += list.size();
  }
  BV_FUZZ_CHECK(values <= raw.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view rest = bvfuzz::bytesOf(data + 2, size - 2);
  // Asks for 0 to 16 bytes; substr gives fewer when the input is short, so the prefix removed next
  // is the size really taken.
  std::string_view method = rest.substr(0, data[0] % 17);
  rest.remove_prefix(method.size());
  std::string_view target = rest.substr(0, data[1]);
  rest.remove_prefix(target.size());
  std::string body(rest);

  checkPath(target);
  checkQuery(target);

  // The fragment goes first, so a '?' behind '#' starts no query: "/a#b?c" has path "/a" and no
  // query.
  std::string_view noFragment = target.substr(0, target.find('#'));
  size_t qm = noFragment.find('?');
  std::string_view escapedPath = noFragment.substr(0, qm);
  // The empty test is needed because all_of is true for an empty range.
  bool goodMethod = !method.empty() && std::all_of(method.begin(), method.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
  bool goodTarget = std::none_of(target.begin(), target.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
  });

  auto [r, err] = bv::http::newRequest(method, target, body);
  // Only the path's escapes decide here: "/a?b=%zz" must still make a request, "/%zz" must not.
  BV_FUZZ_CHECK(!err == (goodMethod && goodTarget && !hasBadEscape(escapedPath)));
  if (err) return 0;
  BV_FUZZ_CHECK(r.method == method);
  auto [path, pathErr] = bv::http::unescapePath(escapedPath);
  BV_FUZZ_CHECK(!pathErr && r.path == path);
  // Only the first '?' splits: "/a?b?c#d" gives the raw query "b?c".
  BV_FUZZ_CHECK(r.rawQuery ==
                (qm == std::string_view::npos ? std::string() : noFragment.substr(qm + 1)));
  bv::http::Query q = r.query();
  BV_FUZZ_CHECK(q == bv::http::parseQuery(r.rawQuery));
  // A repeated key answers with its first value: "a=1&a=2" gives "1".
  if (!q.empty()) BV_FUZZ_CHECK(r.queryValue(q.begin()->first) == q.begin()->second.front());
  BV_FUZZ_CHECK(r.body != nullptr && readAll(*r.body) == body);
  return 0;
}
