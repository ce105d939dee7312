// The system's trusted roots on Linux, for the websocket and the HTTPS
// client alike: the bundle file and the hashed directory that OpenSSL's
// default paths name, here test files named through SSL_CERT_FILE and
// SSL_CERT_DIR. The bundle is read only when a handshake asks for an
// issuer, and every certificate of that subject counts.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "gtest/gtest.h"
#include "remote/http_client.h"
#include "remote/websocket.h"
#include "support/tempdir.h"
#include "support/tls_server.h"

namespace bv {
namespace {

using namespace std::chrono_literals;

// Sets an environment variable for the life of the object.
class EnvOverride {
 public:
  EnvOverride(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvOverride() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The name a certificate has in a hashed directory, without its ".N".
std::string subjectHash(const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (cert == nullptr) return "";
  char name[16];
  std::snprintf(name, sizeof name, "%08lx", X509_subject_name_hash(cert));
  X509_free(cert);
  return name;
}

TEST(SystemRoots, TheBundleAndTheHashedDirectoryAreTrustedAsOpenSSLTrustsThem) {
  bvtest::TlsTestServer server;
  server.onHttp([](const bvtest::HttpExchange&) {
    return bvtest::HttpAnswer{200, {}, "ok", false};
  });
  // Other CAs of the same name as the server's, with keys of their own.
  std::string ca = server.caPem();
  std::string other1 = bvtest::makeTestPki().caPem;
  std::string other2 = bvtest::makeTestPki().caPem;
  std::string hash = subjectHash(ca);
  ASSERT_EQ(hash.size(), 8u);
  ASSERT_EQ(subjectHash(other1), hash);

  struct Case {
    std::string name;
    std::optional<std::string> bundle;                     // no bundle file at all when empty
    std::vector<std::pair<std::string, std::string>> dir;  // file name, PEM
    bool trusted;
  } cases[] = {
      {"the CA among others of its name in the bundle", other1 + ca + other2, {}, true},
      {"the CA last in the bundle", other1 + other2 + ca, {}, true},
      {"only others of its name in the bundle", other1 + other2, {}, false},
      {"no bundle, the CA in the directory beside another of its name",
       std::nullopt,
       {{hash + ".0", other1}, {hash + ".1", ca}},
       true},
      {"the bundle and the directory without it", other1, {{hash + ".0", other2}}, false},
      {"no bundle and an empty directory", std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bvtest::TempDir dir;
    std::string bundle = dir.file("bundle.pem");
    if (c.bundle) bvtest::writeAll(bundle, *c.bundle);
    std::string hashed = dir.file("certs");
    ASSERT_FALSE(fs::mkdirAll(hashed));
    for (const auto& [name, pem] : c.dir) bvtest::writeAll(dir.file("certs/" + name), pem);
    EnvOverride file("SSL_CERT_FILE", bundle);
    EnvOverride certs("SSL_CERT_DIR", hashed);

    DialerSettings dialer;  // no roots of its own: the system's
    dialer.handshakeTimeout = 10s;
    std::string url = "wss://localhost:" + std::to_string(server.port()) + "/api/v1/pc/agent";
    auto [conn, err] = dialWebSocket(Context(), dialer, url, {}, 1024);
    HttpClient client;  // the same
    auto [resp, httpErr] = httpDo(Context(), client, "GET", server.origin() + "/", {}, "", 1024);
    if (c.trusted) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_TRUE(server.nextPeer(10s));
      EXPECT_FALSE(httpErr) << httpErr.message();
      EXPECT_EQ(resp.body, "ok");
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find("certificate"), std::string::npos) << err.message();
      ASSERT_TRUE(httpErr);
      EXPECT_NE(httpErr.message().find("certificate"), std::string::npos) << httpErr.message();
    }
  }
}

}  // namespace
}  // namespace bv
