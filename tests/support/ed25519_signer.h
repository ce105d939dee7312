// An Ed25519 signer with a fresh key, for tests that need what a download
// host would sign.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace bvtest {

class Ed25519Signer {
 public:
  Ed25519Signer();
  ~Ed25519Signer();
  Ed25519Signer(const Ed25519Signer&) = delete;
  Ed25519Signer& operator=(const Ed25519Signer&) = delete;

  // The public key: 32 raw bytes, and their standard Base64 (44 characters).
  const std::string& publicKey() const { return publicKey_; }
  std::string publicKeyBase64() const;
  // The plain Ed25519 signature of message: 64 raw bytes.
  std::string sign(std::string_view message) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  std::string publicKey_;
};

}  // namespace bvtest
