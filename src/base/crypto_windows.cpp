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

std::string sha256(std::string_view data) {
  std::string out(32, '\0');
  Owner<HashTraits> h;
  bool ok = BCRYPT_SUCCESS(
      ::BCryptCreateHash(BCRYPT_SHA256_ALG_HANDLE, h.receive(), nullptr, 0, nullptr, 0, 0));
  for (size_t off = 0; ok && off < data.size();) {
    ULONG n = static_cast<ULONG>(std::min<size_t>(data.size() - off, 1u << 30));
    ok = BCRYPT_SUCCESS(::BCryptHashData(
        h.get(), reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + off)), n, 0));
    off += n;
  }
  ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(h.get(), reinterpret_cast<PUCHAR>(out.data()),
                                               static_cast<ULONG>(out.size()), 0));
  h.reset();
  if (!ok) {
    // Without the system's SHA-256 no checksum or identity can be trusted.
    logLine("SHA-256 of the Windows CNG provider failed");
    std::abort();
  }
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
