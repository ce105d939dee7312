/*
 * Decodes the update manifest, builds the text its signature covers and orders versions. Decoding
 * checks the document's shape only: the caller verifies the signature over signedMessage, then
 * applies validManifestVersion and compareVersion.
 */
#include "update/manifest.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "base/json.h"
#include "base/strings.h"

namespace bv {

Result<UpdateManifest> decodeManifest(std::string_view text) {
  auto [v, err] = json::parseFirst(text);
  if (err) return err;
  // A null document gives empty fields and no error here, so the later checks have to refuse it.
  if (v.isNull()) return UpdateManifest{};  // as an empty object
  if (v.type() != json::Value::Type::kObject)
    return json::kindError("the update manifest", "an object", v);
  UpdateManifest m;
  json::RecordReader r(v, "the update manifest");
  r.str("version", m.version);
  r.str("url", m.url);
  r.str("sha256", m.sha256);
  r.str("signature", m.signature);
  if (Error e = r.error()) return e;
  return m;
}

std::string signedMessage(const UpdateManifest& m) {
  // The digest is lowered because the manifest may spell it in either case, while the signature
  // covers the lower-case form.
  return m.version + "\n" + m.url + "\n" + asciiLower(m.sha256);
}

bool validManifestVersion(std::string_view version) {
  if (version.empty() || version.size() > 64) return false;
  return version.find_first_of("\r\n/\\") == std::string_view::npos;
}

namespace {

// One part: from its first digit on, a whole decimal number (beyond int64
// it counts as the bound); anything else is 0.
int64_t versionPart(std::string_view part) {
  size_t first = part.find_first_of("0123456789");
  if (first == std::string_view::npos) return 0;
  std::string_view rest = part.substr(first);
  int64_t n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return 0;
    int d = c - '0';
    // Tests whether n * 10 + d would pass the int64 maximum before computing it; once at the
    // bound, n stays there for the remaining digits.
    if (n > (std::numeric_limits<int64_t>::max() - d) / 10) {
      n = std::numeric_limits<int64_t>::max();
    } else {
      n = n * 10 + d;
    }
  }
  return n;
}

std::vector<int64_t> versionParts(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::vector<int64_t> parts;
  for (;;) {
    size_t dot = v.find('.');
    parts.push_back(versionPart(v.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

// Parts compare as numbers from the left: "v1.10" is newer than "1.9", and "1.2" equals "1.2.0".
int compareVersion(std::string_view a, std::string_view b) {
  std::vector<int64_t> pa = versionParts(a), pb = versionParts(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < pa.size() ? pa[i] : 0;
    int64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

}  // namespace bv
