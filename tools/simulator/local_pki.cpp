/*
 * Makes a two-step P-256 certificate chain with OpenSSL, a CA and the localhost certificate it
 * signs, and checks such a chain when it is loaded again. makeLocalPki generates both keys, has
 * makeCert build the CA first and the server certificate second, and returns PEM text.
 * checkLocalPki goes the other way: it parses the PEM, matches key to certificate and verifies the
 * chain at a given time. OpenSSL objects sit in unique_ptrs with the deleters below, so an early
 * return frees them, and failures carry the reason from OpenSSL's error queue.
 */
#include "local_pki.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace bvsim {

namespace {

// OpenSSL objects must go back through the free function of their own type, so each gets its own
// deleter.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Takes the oldest entry of this thread's error queue and clears the rest, so that a later failure
// does not report a stale reason. With an empty queue the text stays "unknown error".
bv::Error opensslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return bv::Error::make(what + ": " + buf);
}

// The context names both certificates because some values are computed: "hash" from the subject's
// public key, "keyid" from the issuer's key identifier. Both must be set before the call.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so ext is freed here whether or not the call succeeds; -1 appends
  // it.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The signature is a DER pair of integers without leading zero bytes. An r below 2^248 takes 31
// bytes or fewer, so the answer is false.
bool fullLengthSignature(const X509* cert) {
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, cert);
  if (!sig) return false;
  // Points into the certificate, which keeps ownership; d2i_ECDSA_SIG advances this pointer.
  const unsigned char* p = ASN1_STRING_get0_data(sig);
  std::unique_ptr<ECDSA_SIG, void (*)(ECDSA_SIG*)> ecdsa(
      d2i_ECDSA_SIG(nullptr, &p, ASN1_STRING_length(sig)), ECDSA_SIG_free);
  if (!ecdsa) return false;
  return BN_num_bytes(ECDSA_SIG_get0_r(ecdsa.get())) == 32 &&
         BN_num_bytes(ECDSA_SIG_get0_s(ecdsa.get())) == 32;
}

// A certificate for key: self-signed CA when issuer is null, otherwise a
// server certificate for localhost signed by the issuer.
bv::Result<Cert> makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey,
                          long validSeconds) {
  Cert cert(X509_new());
  if (!cert) return opensslError("X509_new");
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return opensslError("serial");
  serial[0] &= 0x7F;  // a positive number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool serialOk = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  // BN_free accepts null, so a failed BN_bin2bn needs no branch of its own.
  BN_free(bn);
  if (!serialOk) return opensslError("serial");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // Starting an hour back tolerates a verifier whose clock runs behind. The end is counted from
  // now, so validSeconds = 3600 gives a window of two hours.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), validSeconds);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  // A CA is its own signer, so its subject name has to be complete before it is copied as the
  // issuer's name.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok;
  if (issuer == nullptr) {
    // pathlen:0 lets this CA sign server certificates but no further CA.
    ok = addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         addExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") &&
         addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok) return opensslError("certificate extension");
  // Some verifiers (Wine's crypt32 among them) misread an ECDSA signature
  // whose r or s has fewer bytes than the curve's 32; ECDSA signatures are
  // random, so signing again gives one of full length.
  for (int attempt = 0; attempt < 64; attempt++) {
    // The CA has no issuerKey and signs with its own key. r and s each come out short about once
    // in 256 times, so roughly 99% of attempts succeed and 64 are ample.
    if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0) {
      return opensslError("sign certificate");
    }
    if (fullLengthSignature(cert.get())) return {std::move(cert), bv::Error()};
  }
  return bv::Error::make("sign certificate: no full-length signature");
}

// The data belongs to the BIO and has no terminating zero, so it is copied by length while the BIO
// still lives.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string certPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bioText(bio.get());
}

std::string keyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // The null cipher and passphrase write the key as plain PEM, which readKey can load without a
  // prompt.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio.get());
}

// Gives null when the text holds no readable certificate. The BIO reads straight from pem without
// copying it.
Cert readCert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Key readKey(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace

bv::Result<LocalPki> makeLocalPki(const std::string& caName, bv::Duration validity) {
  long seconds =
      static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(validity).count());
  Key caKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return opensslError("key generation");
  auto [ca, caErr] = makeCert(caKey.get(), caName, nullptr, nullptr, seconds);
  if (caErr) return caErr;
  // Needs the finished CA: its subject name and key identifier are copied into the server
  // certificate.
  auto [server, serverErr] = makeCert(serverKey.get(), "localhost", ca.get(), caKey.get(), seconds);
  if (serverErr) return serverErr;
  return {LocalPki{certPem(ca.get()), certPem(server.get()), keyPem(serverKey.get())}, bv::Error()};
}

bv::Error checkLocalPki(const LocalPki& pki, bv::TimePoint until) {
  Cert ca = readCert(pki.caPem);
  Cert cert = readCert(pki.certPem);
  Key key = readKey(pki.keyPem);
  if (!ca || !cert || !key) return opensslError("read certificates");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return opensslError("server key does not match its certificate");
  }
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  // Declared after the store, so it is destroyed first; the context refers to the store and the
  // certificate without owning them.
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_add_cert(store.get(), ca.get()) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr) != 1) {
    return opensslError("certificate store");
  }
  // Verified as of `until`: the chain must still hold then.
  X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()),
                             std::chrono::system_clock::to_time_t(until));
  // One moment is checked, not a span. With `until` a day ahead, a certificate that has 23 hours
  // left fails.
  if (X509_verify_cert(ctx.get()) != 1) {
    return bv::Error::make(std::string("server certificate: ") +
                           X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  }
  return bv::Error();
}

}  // namespace bvsim
