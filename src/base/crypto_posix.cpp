/*
 * Provides SHA-256, random bytes and Ed25519 verification through OpenSSL. A Sha256 starts its
 * digest context in the constructor, feeds it in update and closes it in finish, so the updates
 * must all come before the one finish. The random source and the verifier keep no state between
 * calls: randomBytes returns its failure as an Error, while ed25519Verify answers false for a
 * failed setup as for a wrong signature.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/crypto.h"
#include "base/log.h"

namespace bv {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : s_(std::make_unique<State>()) {
  s_->ctx = EVP_MD_CTX_new();
  if (s_->ctx == nullptr || EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr) != 1) {
    // Without SHA-256 no checksum or identity can be trusted.
    logLine("SHA-256 of OpenSSL could not start");
    std::abort();
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(s_->ctx, data.data(), data.size());
}

std::string Sha256::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(s_->ctx, md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int: a large request goes in pieces.
  for (size_t off = 0; off < n;) {
    // At most 2^30 bytes a round, which fits an int: n = 2^30 + 5 takes two calls, the second for
    // 5 bytes.
    int chunk = static_cast<int>(std::min<size_t>(n - off, 1u << 30));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + off), chunk) != 1) {
      return Error::make("secure random source failed");
    }
    off += static_cast<size_t>(chunk);
  }
  return {std::move(out), Error()};
}

bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  if (message.size() > kEd25519MaxMessage) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(publicKey.data()),
                                  publicKey.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 hashes the message itself; OpenSSL refuses a
  // separate digest here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Only 1 means a match: errors can come back negative, which a plain truth test would accept.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace bv
