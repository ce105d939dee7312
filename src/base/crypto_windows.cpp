// SHA-256 and the secure random source through the Windows CNG API;
// Ed25519 through libgcrypt (linked statically), as CNG has no Ed25519.
#include <windows.h>
// windows.h first
#include <bcrypt.h>
#include <gcrypt.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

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

namespace {

// libgcrypt wants one initialisation before any other call.
void gcryptInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!::gcry_check_version(GCRYPT_VERSION)) {
      logLine("libgcrypt is older than the headers it was built with");
      std::abort();
    }
    // No secure memory: only public keys and signatures pass through it.
    ::gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    ::gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

struct SexpDeleter {
  void operator()(gcry_sexp_t s) const { ::gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpDeleter>;

// The S-expression of the format with its %b arguments (length, bytes), or
// nothing when libgcrypt refuses it.
template <class... Args>
Sexp buildSexp(const char* format, Args... args) {
  gcry_sexp_t s = nullptr;
  if (::gcry_sexp_build(&s, nullptr, format, args...) != 0) return nullptr;
  return Sexp(s);
}

struct MpiDeleter {
  void operator()(gcry_mpi_t m) const { ::gcry_mpi_release(m); }
};
using Mpi = std::unique_ptr<gcry_mpi, MpiDeleter>;

Mpi mpiOf(unsigned long v) {
  Mpi m(::gcry_mpi_new(256));
  ::gcry_mpi_set_ui(m.get(), v);
  return m;
}

// libgcrypt 1.10 ends the process ("mulm_25519: different sizes") when a
// public key's point has a coordinate that fits in fewer machine words than
// the field's prime: it checks the point on numbers it has not widened. So
// the key is decoded here first, with plain modular arithmetic: a key that
// is no point, or whose x or y lies below 2^kFullWidthBits, does not verify.
// No generated key is refused that way but with a chance of about 2^-62;
// the small points among them (the neutral element and its kin) are weak
// keys anyway.
constexpr unsigned kFullWidthBits = 192;

bool keyIsFullWidthPoint(std::string_view key) {
  // Little-endian y; the top bit is the sign (lowest bit) of x.
  unsigned char be[32];
  for (size_t i = 0; i < 32; i++) be[i] = static_cast<unsigned char>(key[31 - i]);
  bool sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;
  gcry_mpi_t raw = nullptr;
  if (::gcry_mpi_scan(&raw, GCRYMPI_FMT_USG, be, sizeof be, nullptr) != 0) return false;
  Mpi y(raw);
  Mpi p = mpiOf(0);  // 2^255 - 19
  ::gcry_mpi_set_bit(p.get(), 255);
  ::gcry_mpi_sub_ui(p.get(), p.get(), 19);
  if (::gcry_mpi_cmp(y.get(), p.get()) >= 0) return false;  // not the canonical form

  // x^2 = (y^2 - 1) / (d y^2 + 1) with d = -121665 / 121666.
  Mpi d = mpiOf(0), t = mpiOf(121666);
  ::gcry_mpi_invm(d.get(), t.get(), p.get());
  ::gcry_mpi_sub_ui(t.get(), p.get(), 121665);
  ::gcry_mpi_mulm(d.get(), d.get(), t.get(), p.get());
  Mpi y2 = mpiOf(0), u = mpiOf(0), v = mpiOf(0), one = mpiOf(1);
  ::gcry_mpi_mulm(y2.get(), y.get(), y.get(), p.get());
  ::gcry_mpi_sub_ui(t.get(), p.get(), 1);
  ::gcry_mpi_addm(u.get(), y2.get(), t.get(), p.get());
  ::gcry_mpi_mulm(v.get(), d.get(), y2.get(), p.get());
  ::gcry_mpi_addm(v.get(), v.get(), one.get(), p.get());
  Mpi x2 = mpiOf(0), vInv = mpiOf(0);
  if (!::gcry_mpi_invm(vInv.get(), v.get(), p.get())) return false;
  ::gcry_mpi_mulm(x2.get(), u.get(), vInv.get(), p.get());

  // A square root modulo p (p = 5 mod 8): x2^((p+3)/8), times sqrt(-1)
  // = 2^((p-1)/4) when that squares to -x2.
  Mpi x = mpiOf(0), e = mpiOf(0), check = mpiOf(0);
  ::gcry_mpi_add_ui(e.get(), p.get(), 3);
  ::gcry_mpi_rshift(e.get(), e.get(), 3);
  ::gcry_mpi_powm(x.get(), x2.get(), e.get(), p.get());
  ::gcry_mpi_mulm(check.get(), x.get(), x.get(), p.get());
  if (::gcry_mpi_cmp(check.get(), x2.get()) != 0) {
    Mpi two = mpiOf(2), i = mpiOf(0);
    ::gcry_mpi_sub_ui(e.get(), p.get(), 1);
    ::gcry_mpi_rshift(e.get(), e.get(), 2);
    ::gcry_mpi_powm(i.get(), two.get(), e.get(), p.get());
    ::gcry_mpi_mulm(x.get(), x.get(), i.get(), p.get());
    ::gcry_mpi_mulm(check.get(), x.get(), x.get(), p.get());
    if (::gcry_mpi_cmp(check.get(), x2.get()) != 0) return false;  // no point
  }
  if (::gcry_mpi_cmp_ui(x.get(), 0) == 0 && sign) return false;
  if ((::gcry_mpi_test_bit(x.get(), 0) != 0) != sign) ::gcry_mpi_sub(x.get(), p.get(), x.get());
  return ::gcry_mpi_get_nbits(x.get()) > kFullWidthBits &&
         ::gcry_mpi_get_nbits(y.get()) > kFullWidthBits;
}

// The order L of the curve's base point, 2^252 +
// 27742317777372353535851937790883648493, in little-endian bytes.
constexpr unsigned char kGroupOrder[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Whether the signature's S (its last 32 bytes, little-endian) lies below L.
// libgcrypt reduces a larger S modulo L and so accepts S + L, S + 2L, ...
// for a valid S: one signature would have many encodings. Ed25519 takes
// only the one below L, as OpenSSL does on Linux.
bool scalarBelowGroupOrder(std::string_view s) {
  for (size_t i = 32; i-- > 0;) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b != kGroupOrder[i]) return b < kGroupOrder[i];
  }
  return false;  // S = L
}

}  // namespace

bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  if (message.size() > kEd25519MaxMessage) return false;
  if (!scalarBelowGroupOrder(signature.substr(32))) return false;
  gcryptInit();
  if (!keyIsFullWidthPoint(publicKey)) return false;
  Sexp key = buildSexp("(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                       static_cast<int>(publicKey.size()), publicKey.data());
  // The signature is R (32 bytes) then S (32 bytes).
  Sexp sig =
      buildSexp("(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32, signature.data() + 32);
  // Plain Ed25519: the message itself, hashed by the scheme with SHA-512.
  Sexp data = buildSexp("(data (flags eddsa) (hash-alg sha512) (value %b))",
                        static_cast<int>(message.size()), message.empty() ? "" : message.data());
  if (!key || !sig || !data) return false;
  return ::gcry_pk_verify(sig.get(), data.get(), key.get()) == 0;
}

}  // namespace bv
