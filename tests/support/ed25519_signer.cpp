// The test signer over OpenSSL (both targets link it for the test server).
#include "support/ed25519_signer.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "base/crypto.h"

namespace bvtest {

// Owns the OpenSSL key. EVP_PKEY_free accepts null, so a constructor that throws before a key
// exists still cleans up.
struct Ed25519Signer::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

[[noreturn]] void signerFailed(const char* what) {
  throw std::runtime_error(std::string("Ed25519 test signer: ") + what);
}

}  // namespace

// Generates a new key pair for each signer, then copies out the raw public key; any OpenSSL
// failure throws.
Ed25519Signer::Ed25519Signer() : key_(std::make_unique<Key>()) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &key_->pkey) != 1) {
    signerFailed("no key");
  }
  // Passed as the buffer's size and set to the bytes written, hence the second check against 32.
  size_t len = 32;
  publicKey_.assign(len, '\0');
  if (EVP_PKEY_get_raw_public_key(key_->pkey, reinterpret_cast<unsigned char*>(publicKey_.data()),
                                  &len) != 1 ||
      len != 32) {
    signerFailed("no public key");
  }
}

// Defined here because unique_ptr needs the complete Key to delete it.
Ed25519Signer::~Ed25519Signer() = default;

std::string Ed25519Signer::publicKeyBase64() const {
  return bv::base64Encode(publicKey_);
}

std::string Ed25519Signer::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  // The digest is null because Ed25519 hashes internally; OpenSSL signs the whole message in one
  // call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64) {
    signerFailed("signing failed");
  }
  return sig;
}

}  // namespace bvtest
