// A test CA and a server certificate for localhost, made with OpenSSL at
// test time by the certificate maker the local simulator uses too.
#include <stdexcept>

#include "local_pki.h"
#include "support/tls_server.h"

namespace bvtest {

TestPki makeTestPki() {
  auto [pki, err] = bvsim::makeLocalPki("agent test CA", std::chrono::hours(24));
  if (err) throw std::runtime_error("test PKI: " + err.message());
  return TestPki{pki.caPem, pki.certPem, pki.keyPem};
}

}  // namespace bvtest
