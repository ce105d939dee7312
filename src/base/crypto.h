// Hashes, a cryptographically secure random source and the text encodings.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace bv {

// SHA-256 of data handed in pieces (a file read piece by piece).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The digest (32 raw bytes); nothing may be added afterwards.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// SHA-256 digest (32 raw bytes) and its lowercase hexadecimal form.
std::string sha256(std::string_view data);
std::string sha256Hex(std::string_view data);
// n bytes from the operating system's secure random source.
Result<std::string> randomBytes(size_t n);

// The longest message ed25519Verify takes: the Windows library holds the
// message in a structure of 16-bit lengths. A signed manifest line is far
// shorter; the limit holds on every platform, so both agree.
inline constexpr size_t kEd25519MaxMessage = 32 << 10;

// Plain Ed25519 (no pre-hashing, no context) of message under the public
// key (32 raw bytes) with the signature (64 raw bytes). A key or signature
// of another size, a key that is no point of the curve, or a message longer
// than kEd25519MaxMessage does not verify.
bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

// Whether a and b hold the same bytes, in a time that depends on their
// lengths only, never on where they differ: for comparing a secret with
// what a client sent.
bool constantTimeEqual(std::string_view a, std::string_view b);

std::string hexEncode(std::string_view bytes);
// Standard Base64 with padding.
std::string base64Encode(std::string_view bytes);
// Standard Base64 with padding; line feeds and carriage returns are skipped.
Result<std::string> base64Decode(std::string_view text);

}  // namespace bv
