// Stand-in for the Windows data-protection API: AES-256-GCM under a key
// derived from this installation's machine identifier (and, in user scope,
// the real user id). A blob made on another installation, by another user in
// user scope, or damaged in any byte fails to open.
//
// Blob layout: "BVDP", version, scope, 12-byte nonce, ciphertext, 16-byte tag.
// The first six bytes are authenticated as additional data.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <unistd.h>

#include <memory>

#include "base/crypto.h"
#include "config/machine_id.h"
#include "config/protect.h"

namespace bv {

namespace {

// The array holds a fifth byte, the terminating NUL, so seal copies exactly 4 characters while
// open compares against it as a C string.
constexpr char kMagic[] = "BVDP";
constexpr unsigned char kVersion = 1;
constexpr unsigned char kScopeUser = 0;
constexpr unsigned char kScopeMachine = 1;
// Magic 4 + version 1 + scope 1. With nonce and tag the smallest valid blob is 6 + 12 + 16 = 34
// bytes, which is empty data.
constexpr size_t kHeaderLen = 6;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr size_t kKeyLen = 32;
// Serves as the HKDF salt and as the start of the info text. Changing it changes the derived keys,
// so existing blobs would no longer open.
constexpr char kLabel[] = "bellvane data protection v1";

// The text the Windows API gives for a blob it cannot open.
Error invalidData() {
  return Error::make("The data is invalid.");
}

// The destructor wipes the key on whichever return path is taken. OPENSSL_cleanse is used because
// a plain memset on a dying object may be optimised away.
struct Key {
  unsigned char bytes[kKeyLen] = {};
  ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

const unsigned char* u8(const char* p) {
  return reinterpret_cast<const unsigned char*>(p);
}
unsigned char* u8(char* p) {
  return reinterpret_cast<unsigned char*>(p);
}

// The machine identifier is the key material, and scope goes into the info text, so the two scopes
// get unrelated keys. For real user id 1000 the info ends in "/user/1000"; in machine scope it
// ends in "/machine" and users share the key.
Error deriveKey(unsigned char scope, Key& key) {
  auto [machineID, err] = currentMachineID();
  if (err) return err;
  std::string info = std::string(kLabel) + (scope == kScopeMachine ? "/machine" : "/user");
  if (scope == kScopeUser) info.append("/").append(std::to_string(::getuid()));

  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  size_t len = kKeyLen;
  // The order matters: init, then the parameters, then derive. The first failure stops the chain,
  // and len comes back as the number of bytes written.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), u8(kLabel), sizeof kLabel - 1) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), u8(machineID.data()),
                                 static_cast<int>(machineID.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), u8(info.data()), static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), key.bytes, &len) <= 0 || len != kKeyLen) {
    return Error::make("data protection key derivation failed");
  }
  return Error();
}

Result<std::string> seal(std::string_view data, unsigned char scope) {
  Key key;
  if (Error e = deriveKey(scope, key)) return e;
  // The key is the same for each call in a scope, and GCM breaks down if a nonce repeats under one
  // key, so each blob draws a fresh one.
  auto [nonce, rerr] = randomBytes(kNonceLen);
  if (rerr) return rerr;

  std::string out(kMagic, 4);
  out += static_cast<char>(kVersion);
  out += static_cast<char>(scope);
  out += nonce;
  // body is 6 + 12 = 18. Ten bytes of data give a 44-byte blob with ciphertext at 18 and the tag
  // at 28.
  size_t body = out.size();
  out.resize(body + data.size() + kTagLen);

  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0, fin = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes,
                                      u8(nonce.data())) == 1;
  // A null output pointer marks the input as additional data, which has to go in before any
  // plaintext. This call also sets n to 6.
  ok = ok && EVP_EncryptUpdate(ctx.get(), nullptr, &n, u8(out.data()), kHeaderLen) == 1;
  if (ok && !data.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), u8(out.data() + body), &n, u8(data.data()),
                           static_cast<int>(data.size())) == 1;
  } else {
    // Drops the 6 left by the header call; otherwise empty data would fail the length check below.
    n = 0;
  }
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), u8(out.data() + body + n), &fin) == 1;
  ok = ok && static_cast<size_t>(n + fin) == data.size();
  // The tag exists only after the final call has succeeded.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen,
                                 out.data() + body + data.size()) == 1;
  if (!ok) return Error::make("data protection failed");
  return {std::move(out), Error()};
}

Result<std::string> open(std::string_view blob) {
  // The length is tested first, so the indexing here and the subtractions below stay in range.
  if (blob.size() < kHeaderLen + kNonceLen + kTagLen || blob.substr(0, 4) != kMagic ||
      static_cast<unsigned char>(blob[4]) != kVersion) {
    return invalidData();
  }
  // The scope is needed to pick the key before anything is authenticated. A changed scope byte
  // selects another key, so the tag check then fails.
  unsigned char scope = static_cast<unsigned char>(blob[5]);
  if (scope != kScopeUser && scope != kScopeMachine) return invalidData();
  Key key;
  if (Error e = deriveKey(scope, key)) return e;

  std::string_view nonce = blob.substr(kHeaderLen, kNonceLen);
  std::string_view cipher =
      blob.substr(kHeaderLen + kNonceLen, blob.size() - kHeaderLen - kNonceLen - kTagLen);
  std::string tag(blob.substr(blob.size() - kTagLen));
  // The spare 16 bytes are cut off by the resize at the end.
  std::string plain(cipher.size() + 16, '\0');

  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0, fin = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes,
                                      u8(nonce.data())) == 1;
  ok = ok && EVP_DecryptUpdate(ctx.get(), nullptr, &n, u8(blob.data()), kHeaderLen) == 1;
  if (ok && !cipher.empty()) {
    ok = EVP_DecryptUpdate(ctx.get(), u8(plain.data()), &n, u8(cipher.data()),
                           static_cast<int>(cipher.size())) == 1;
  } else {
    n = 0;
  }
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1;
  // Compares the tag set just before. Until it returns 1 the contents of plain are unverified,
  // hence the wipe on failure.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), u8(plain.data() + n), &fin) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return invalidData();
  }
  plain.resize(static_cast<size_t>(n + fin));
  return {std::move(plain), Error()};
}

}  // namespace

Result<std::string> protectWindowsData(std::string_view data, ProtectScope scope) {
  return seal(data, scope == ProtectScope::kMachine ? kScopeMachine : kScopeUser);
}

// No scope parameter is needed, as the blob carries its own.
Result<std::string> unprotectWindowsData(std::string_view blob) {
  return open(blob);
}

}  // namespace bv
