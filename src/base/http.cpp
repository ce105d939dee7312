/*
 * Builds in-memory requests from a method, a target and body bytes, and collects the reply a
 * handler writes. newRequest validates its input, cuts off the fragment and the query, and decodes
 * just the path; the query stays raw and is parsed anew by each query() or queryValue() call. The
 * lenient and the strict query parser share one loop and differ in whether a problem is recorded.
 * Header access goes through one canonical spelling, so writes and lookups agree on the key.
 */
#include "base/http.h"
#include "base/hex.h"
#include "base/strings.h"

#include <algorithm>
#include <cstring>

namespace bv::http {

namespace {

// Decodes %XX escapes; plusIsSpace turns '+' into ' ' (query components).
bool unescape(std::string_view s, bool plusIsSpace, std::string* out) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist before they are read: for "%4", i + 2 is 2, which equals the size,
      // so the escape is refused.
      if (i + 2 >= s.size()) return false;
      int hi = hexDigit(s[i + 1]);
      int lo = hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

// The first bad escape of s, quoted: "%zz", or what is left of one at the end.
std::string badEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || hexDigit(s[i + 1]) < 0 || hexDigit(s[i + 2]) < 0) {
      return quote(s.substr(i, std::min<size_t>(3, s.size() - i)));
    }
    // Steps over the digits of a good escape, in the same way as unescape(), so both stop at the
    // same '%'.
    i += 2;
  }
  return quote(s);
}

bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  // strchr also matches the terminating zero, but a zero byte has already been refused by the
  // range test.
  return std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
}

}  // namespace

// ---------------------------------------------------------------- headers

std::string Headers::canonicalName(std::string_view name) {
  for (unsigned char c : name) {
    // A name that is no token is kept as it stands, so its lookups do depend on letter case.
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // A dash makes the next letter upper case: "x-request-ID" becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

void Headers::set(std::string_view name, std::string value) {
  values_[canonicalName(name)] = std::move(value);
}

std::string Headers::get(std::string_view name) const {
  auto it = values_.find(canonicalName(name));
  return it == values_.end() ? std::string() : it->second;
}

bool Headers::has(std::string_view name) const {
  return values_.count(canonicalName(name)) != 0;
}

void Headers::del(std::string_view name) {
  values_.erase(canonicalName(name));
}

// ---------------------------------------------------------------- bodies

Result<size_t> BytesBody::read(char* buf, size_t n) {
  if (closed_) return {0, Error::make("http: read on closed body")};
  // pos_ never passes the size, so the subtraction cannot wrap; at the end k is 0, which readers
  // take as the end of data.
  size_t k = std::min(n, bytes_.size() - pos_);
  std::memcpy(buf, bytes_.data() + pos_, k);
  pos_ += k;
  return {k, Error()};
}

// ---------------------------------------------------------------- requests

namespace {

// The pairs of a raw query; *firstError (when given) receives the first
// problem found.
Query parseQueryPairs(std::string_view raw, std::string* firstError) {
  auto fail = [firstError](std::string message) {
    if (firstError && firstError->empty()) *firstError = std::move(message);
  };
  Query q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // The whole stretch between two '&' is dropped: "a=1;b=2&c=3" yields just c.
    if (pair.find(';') != std::string_view::npos) {
      fail("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    // The first '=' splits the pair, so "a=b=c" has the value "b=c", and a bare "a" has an empty
    // value.
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string key, value;
    if (!unescape(k, true, &key)) {
      fail("invalid URL escape " + badEscape(k));
      continue;
    }
    if (!unescape(v, true, &value)) {
      fail("invalid URL escape " + badEscape(v));
      continue;
    }
    q[key].push_back(std::move(value));
  }
  return q;
}

}  // namespace

Query parseQuery(std::string_view raw) {
  return parseQueryPairs(raw, nullptr);
}

Result<Query> parseQueryStrict(std::string_view raw) {
  std::string problem;
  Query q = parseQueryPairs(raw, &problem);
  if (!problem.empty()) return Error::make(problem);
  return {std::move(q), Error()};
}

Result<std::string> unescapePath(std::string_view escaped) {
  std::string out;
  if (!unescape(escaped, false, &out)) {
    return Error::make("invalid URL escape in path");
  }
  return {out, Error()};
}

std::string Request::queryValue(std::string_view key) const {
  Query q = query();
  auto it = q.find(std::string(key));
  if (it == q.end() || it->second.empty()) return {};
  return it->second.front();
}

Result<Request> newRequest(std::string_view method, std::string_view target, std::string body) {
  if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) {
        return isTokenChar(static_cast<unsigned char>(c));
      })) {
    return Error::make("invalid method");
  }
  for (unsigned char c : target) {
    // Bytes from 0x80 up pass, so raw UTF-8 in a target is accepted.
    if (c <= 0x20 || c == 0x7f) return Error::make("invalid request target");
  }
  // The fragment goes first, so that a '?' inside it starts no query: "/a#b?c" has path "/a" and
  // an empty rawQuery.
  std::string_view t = target.substr(0, target.find('#'));
  size_t qm = t.find('?');
  Request r;
  r.method = std::string(method);
  if (qm != std::string_view::npos) r.rawQuery = std::string(t.substr(qm + 1));
  auto [path, err] = unescapePath(t.substr(0, qm));
  if (err) return err;
  r.path = std::move(path);
  r.body = std::make_unique<BytesBody>(std::move(body));
  return {std::move(r), Error()};
}

// ---------------------------------------------------------------- replies

void ReplyCollector::writeHeader(int status) {
  // The flag is also set by the first write(), so a status given after body bytes has no effect.
  if (wroteHeader_) return;
  wroteHeader_ = true;
  status_ = status;
}

void ReplyCollector::write(std::string_view bytes) {
  if (!wroteHeader_) writeHeader(200);
  body_.append(bytes);
}

}  // namespace bv::http
