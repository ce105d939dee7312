// The update manifest as a server sends it, and versions from it: a manifest
// decodes to the members as written (and writes back to the same record) or
// is an error; the version order is a total order that agrees with the
// numbers of the dot-separated parts. The same bytes as the records an
// update leaves for the agent's next start (the hand-over, the updater's
// result, the rolled-back mark): each decodes to a record that writes back
// to itself, or is an error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "fuzz_support.h"
#include "update/manifest.h"
#include "update/update_record.h"

namespace {

// The parts of a version as the order reads them, worked out apart from it.
std::vector<int64_t> referenceParts(std::string_view v) {
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  std::vector<int64_t> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = v.find('.', start);
    std::string_view part = v.substr(start, dot == std::string_view::npos ? v.npos : dot - start);
    while (!part.empty() && (part[0] < '0' || part[0] > '9')) part.remove_prefix(1);
    __int128 n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') {
        n = 0;
        break;
      }
      n = std::min<__int128>(n * 10 + (c - '0'), std::numeric_limits<int64_t>::max());
    }
    parts.push_back(static_cast<int64_t>(n));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  while (parts.size() > 1 && parts.back() == 0) parts.pop_back();
  if (parts.size() == 1 && parts[0] == 0) parts.clear();
  return parts;
}

int referenceCompare(std::string_view a, std::string_view b) {
  std::vector<int64_t> pa = referenceParts(a), pb = referenceParts(b);
  size_t n = std::max(pa.size(), pb.size());
  pa.resize(n), pb.resize(n);
  return pa == pb ? 0 : (pa > pb ? 1 : -1);
}

// The canonical text of a version: its numbers joined by dots.
std::string canonical(std::string_view v) {
  std::string out;
  for (int64_t n : referenceParts(v)) {
    if (!out.empty()) out += '.';
    out += std::to_string(n);
  }
  return out.empty() ? "0" : out;
}

void checkVersions(std::string_view a, std::string_view b, std::string_view c) {
  int ab = bv::compareVersion(a, b);
  BV_FUZZ_CHECK(ab == -1 || ab == 0 || ab == 1);
  BV_FUZZ_CHECK(ab == -bv::compareVersion(b, a));
  BV_FUZZ_CHECK(bv::compareVersion(a, a) == 0);
  BV_FUZZ_CHECK(ab == referenceCompare(a, b));
  BV_FUZZ_CHECK(bv::compareVersion(a, canonical(a)) == 0);
  BV_FUZZ_CHECK((ab == 0) == (canonical(a) == canonical(b)));
  int bc = bv::compareVersion(b, c);
  int ac = bv::compareVersion(a, c);
  if (ab >= 0 && bc >= 0) BV_FUZZ_CHECK(ac >= 0 && (ac > 0 || (ab == 0 && bc == 0)));
}

void checkManifest(std::string_view text) {
  auto [m, err] = bv::decodeManifest(text);
  auto [v, parseErr] = bv::json::parseFirst(text);
  if (parseErr || !(v.isObject() || v.isNull())) {
    BV_FUZZ_CHECK(err);
    return;
  }
  if (err) {
    // Only a member of another type is refused in a well-formed object.
    bool wrongType = false;
    for (const char* key : {"version", "url", "sha256", "signature"}) {
      bv::json::RecordReader r(v, "m");
      std::string s;
      r.str(key, s);
      wrongType = wrongType || r.error();
    }
    BV_FUZZ_CHECK(wrongType);
    return;
  }
  bv::json::Writer w;
  w.beginObject();
  w.key("version").string(m.version);
  w.key("url").string(m.url);
  w.key("sha256").string(m.sha256);
  w.key("signature").string(m.signature);
  w.endObject();
  auto [again, againErr] = bv::decodeManifest(w.str());
  BV_FUZZ_CHECK(!againErr);
  BV_FUZZ_CHECK(again.version == m.version && again.url == m.url && again.sha256 == m.sha256 &&
                again.signature == m.signature);
  std::string message = bv::signedMessage(m);
  BV_FUZZ_CHECK(message.size() == m.version.size() + m.url.size() + m.sha256.size() + 2);
  bool valid = bv::validManifestVersion(m.version);
  BV_FUZZ_CHECK(valid == (!m.version.empty() && m.version.size() <= 64 &&
                          m.version.find_first_of("\r\n/\\") == std::string::npos));
}

void checkRecords(std::string_view text) {
  if (auto [h, err] = bv::decodeUpdateHandOver(text); !err) {
    auto [again, againErr] = bv::decodeUpdateHandOver(bv::encodeUpdateHandOver(h));
    BV_FUZZ_CHECK(!againErr && again.version == h.version && again.sha256 == h.sha256);
  }
  if (auto [r, err] = bv::decodeUpdaterResult(text); !err) {
    auto [again, againErr] = bv::decodeUpdaterResult(bv::encodeUpdaterResult(r));
    BV_FUZZ_CHECK(!againErr && again.rolledBack == r.rolledBack && again.sha256 == r.sha256 &&
                  again.error == r.error);
  }
  if (auto [v, err] = bv::decodeRolledBackMark(text); !err) {
    auto [again, againErr] = bv::decodeRolledBackMark(bv::encodeRolledBackMark(v));
    BV_FUZZ_CHECK(!againErr && again == v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = bvfuzz::bytesOf(data, size);
  checkManifest(text);
  checkRecords(text);
  // "a\0b\0c": three versions to order.
  size_t first = std::min(text.find('\0'), text.size());
  std::string_view a = text.substr(0, first);
  std::string_view rest = first < text.size() ? text.substr(first + 1) : std::string_view();
  size_t second = std::min(rest.find('\0'), rest.size());
  std::string_view b = rest.substr(0, second);
  std::string_view c = second < rest.size() ? rest.substr(second + 1) : std::string_view();
  checkVersions(a, b, c);
  checkVersions(b, c, a);
  checkVersions(c, a, b);
  return 0;
}
