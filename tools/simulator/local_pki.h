// A private certificate authority for a server on this machine: a fresh CA
// and a server certificate for localhost and 127.0.0.1 signed by it, made
// with OpenSSL. The simulator serves TLS with it; the tests' TLS server
// does the same.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace bvsim {

// All PEM. The CA's private key is not kept: nothing else is ever signed.
struct LocalPki {
  std::string caPem;
  std::string certPem;
  std::string keyPem;
};

// A CA named caName and a server certificate signed by it, both valid from
// an hour ago for `validity`.
bv::Result<LocalPki> makeLocalPki(const std::string& caName, bv::Duration validity);

// No error when the server certificate and key belong together, the CA
// issued the certificate, and the certificate stays valid until `until`.
bv::Error checkLocalPki(const LocalPki& pki, bv::TimePoint until);

}  // namespace bvsim
