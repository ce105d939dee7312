// The system's trusted roots for OpenSSL on Linux (used by the posix
// websocket and HTTP clients).
#pragma once

#include <openssl/x509.h>

namespace bv {

// Adds to the store the roots that OpenSSL's default paths name: the bundle
// file and the hashed directory (SSL_CERT_FILE and SSL_CERT_DIR when set),
// the same roots as X509_STORE_set_default_paths. OpenSSL's own file lookup
// parses the whole bundle into the store at once, some 140 certificates
// (1 MB) held as long as the store lives; here the bundle is read when a
// handshake asks for an issuer, and only the certificates of that subject
// stay, as with the directory. Calls into C only: safe inside a C library's
// callback. False when the store could not be set up.
bool addSystemRoots(X509_STORE* store) noexcept;

}  // namespace bv
