// The system's trusted roots, looked up as handshakes need them.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdlib>

#include "remote/system_roots.h"

namespace bv {

namespace {

// Reads the bundle for the certificates of one subject and adds them to the
// store.
int bundleBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                    X509_OBJECT* ret) {
  if (type != X509_LU_X509) return 0;
  const char* path = std::getenv(X509_get_default_cert_file_env());
  if (path == nullptr) path = X509_get_default_cert_file();
  BIO* in = BIO_new_file(path, "r");
  if (in == nullptr) {
    ERR_clear_error();
    return 0;
  }
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  int found = 0;
  while (X509* cert = PEM_read_bio_X509_AUX(in, nullptr, nullptr, nullptr)) {
    if (X509_NAME_cmp(X509_get_subject_name(cert), name) == 0 && X509_STORE_add_cert(store, cert) &&
        !found && X509_OBJECT_set1_X509(ret, cert)) {
      // The store keeps the certificate; like the directory lookup, the
      // answer only points at it (the caller takes its own reference).
      X509_free(cert);
      found = 1;
    }
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the file reads as an error
  BIO_free(in);
  return found;
}

// Made once, kept for the process.
X509_LOOKUP_METHOD* bundleLookup() {
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("system roots bundle, read on demand");
    if (m != nullptr) X509_LOOKUP_meth_set_get_by_subject(m, bundleBySubject);
    return m;
  }();
  return method;
}

}  // namespace

bool addSystemRoots(X509_STORE* store) noexcept {
  X509_LOOKUP_METHOD* bundle = bundleLookup();
  X509_LOOKUP* dir = nullptr;
  bool ok = bundle != nullptr && X509_STORE_add_lookup(store, bundle) != nullptr &&
            (dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) != nullptr &&
            X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace bv
