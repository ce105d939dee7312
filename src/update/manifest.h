// The signed update manifest: its record, the message its signature covers,
// the rules for the offered version, and the version order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace bv {

// At most this much of the manifest is read; a longer one is cut there and
// then fails to decode.
inline constexpr size_t kMaxManifestBytes = 1 << 20;

struct UpdateManifest {
  std::string version;    // version
  std::string url;        // url: the payload, https
  std::string sha256;     // sha256: hexadecimal, either letter case
  std::string signature;  // signature: Base64 of the Ed25519 signature
};

// Decodes the manifest document (members not listed are ignored).
Result<UpdateManifest> decodeManifest(std::string_view text);

// The bytes the signature covers: version, line feed, url, line feed, and
// the digest in lower case.
std::string signedMessage(const UpdateManifest& m);

// 1 to 64 bytes without carriage return, line feed, slash or backslash: a
// version that can be shown and used in a file name.
bool validManifestVersion(std::string_view version);

// 1 when a is newer than b, -1 when older, 0 when equal. One leading "v" is
// dropped; the dot-separated parts compare as numbers (a part's characters
// before its first digit are dropped; what is not a whole number counts as
// 0; missing parts as 0).
int compareVersion(std::string_view a, std::string_view b);

}  // namespace bv
