// SHA-256 and the secure random source through the Windows CNG API.
#include <windows.h>
// windows.h first
#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>

#include "base/crypto.h"
#include "base/log.h"
#include "base/owner.h"

// The pseudo-handle of the SHA-256 provider (Windows 10); older mingw-w64
// headers lack it.
#ifndef BCRYPT_SHA256_ALG_HANDLE
#define BCRYPT_SHA256_ALG_HANDLE (reinterpret_cast<BCRYPT_ALG_HANDLE>(0x00000041))
#endif

namespace bv {

namespace {

struct HashTraits {
  using Value = BCRYPT_HASH_HANDLE;
  static BCRYPT_HASH_HANDLE empty() noexcept { return nullptr; }
  static bool valid(BCRYPT_HASH_HANDLE h) noexcept { return h != nullptr; }
  static bool close(BCRYPT_HASH_HANDLE h) noexcept {
    return BCRYPT_SUCCESS(::BCryptDestroyHash(h));
  }
};

}  // namespace

namespace {

// Without the system's SHA-256 no checksum or identity can be trusted.
[[noreturn]] void hashFailed() {
  logLine("SHA-256 of the Windows CNG provider failed");
  std::abort();
}

}  // namespace

struct Sha256::State {
  Owner<HashTraits> h;
};

Sha256::Sha256() : s_(std::make_unique<State>()) {
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(BCRYPT_SHA256_ALG_HANDLE, s_->h.receive(), nullptr, 0,
                                         nullptr, 0, 0))) {
    hashFailed();
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  for (size_t off = 0; off < data.size();) {
    ULONG n = static_cast<ULONG>(std::min<size_t>(data.size() - off, 1u << 30));
    if (!BCRYPT_SUCCESS(::BCryptHashData(
            s_->h.get(), reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + off)), n, 0))) {
      hashFailed();
    }
    off += n;
  }
}

std::string Sha256::finish() {
  std::string out(32, '\0');
  if (!BCRYPT_SUCCESS(::BCryptFinishHash(s_->h.get(), reinterpret_cast<PUCHAR>(out.data()),
                                         static_cast<ULONG>(out.size()), 0))) {
    hashFailed();
  }
  s_->h.reset();
  return out;
}

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  for (size_t off = 0; off < n;) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(n - off, 1u << 30));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + off),
                                          chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return Error::make("secure random source failed");
    }
    off += chunk;
  }
  return {std::move(out), Error()};
}

}  // namespace bv
