// The simulator plays the service's download host when it is given an
// updates folder: its TLS origin answers GET and HEAD /downloads/pc/NAME
// with the folder's file NAME, byte for byte, and nothing else: no name
// that leads out of the folder, however it is spelled, and nothing at all
// without the folder.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/http.h"
#include "gtest/gtest.h"
#include "remote/http_client.h"
#include "simulator.h"
#include "support/tempdir.h"

namespace bv {
namespace {

using namespace std::chrono_literals;

// Checks the name rules by themselves, with no simulator running: a request path goes in, and the
// file path it stands for, or an empty one for a refusal, comes out. The folder is only text here;
// the test creates nothing in it.
TEST(SimulatorUpdates, OnlyPlainNamesInsideTheFolderAreFiles) {
  const std::string dir = "/srv/updates";
  struct Case {
    const char* path;
    const char* file;  // "" when refused
  } cases[] = {
      {"/downloads/pc/manifest.json", "/srv/updates/manifest.json"},
      {"/downloads/pc/bellvane-pc-1.0.26", "/srv/updates/bellvane-pc-1.0.26"},
      {"/downloads/pc/a%20b", "/srv/updates/a b"},
      {"/downloads/pc/..manifest", "/srv/updates/..manifest"},
      {"/downloads/pc/", ""},
      {"/downloads/pc/.", ""},
      {"/downloads/pc/..", ""},
      {"/downloads/pc/%2e%2e", ""},
      {"/downloads/pc/../secret", ""},
      {"/downloads/pc/..%2fsecret", ""},
      {"/downloads/pc/..%2Fsecret", ""},
      {"/downloads/pc/%2fetc%2fpasswd", ""},
      {"/downloads/pc/sub/file", ""},
      {"/downloads/pc/..%5csecret", ""},
      {"/downloads/pc/a%00b", ""},
      {"/downloads/pc/a%0ab", ""},
      {"/downloads/pc/%zz", ""},
      {"/downloads/pcmanifest.json", ""},
      {"/downloads/manifest.json", ""},
  };
  // The name is judged after its percent escapes are decoded: "%2e%2e" is refused just as ".." is,
  // while "a%20b" becomes "a b". Two leading dots alone are no reason to refuse, so "..manifest"
  // passes. "/downloads/pcmanifest.json" fails because the slash after "pc" is part of the prefix.
  for (const Case& c : cases) {
    EXPECT_EQ(bvsim::updateFilePath(dir, c.path), c.file) << c.path;
  }
  EXPECT_STREQ(bvsim::updateFileType("/downloads/pc/manifest.json"), "application/json");
  EXPECT_STREQ(bvsim::updateFileType("/downloads/pc/bellvane-pc-1.0.26"),
               "application/octet-stream");
  // The ending of the name decides the type: ".json" in the middle, as here, does not make it
  // JSON.
  EXPECT_STREQ(bvsim::updateFileType("/downloads/pc/manifest.json.sig"),
               "application/octet-stream");
}

// ---------------------------------------------------------------- the process

struct TlsReply {
  int status = 0;  // 0: no answer
  // Status line and header lines, each still with its CRLF, without the blank line that ends them.
  std::string head;
  // Everything after the blank line as it came over the wire; no transfer coding is undone.
  std::string body;
};

// One HTTP/1.1 exchange over TLS with localhost:port, trusting only the CA
// in caFile, with the request target exactly as given (a client library
// would tidy "../" away before sending).
TlsReply talkTls(int port, const std::string& caFile, const std::string& method,
                 const std::string& target) {
  // Each early return hands back status 0. Only a failed connection also records a test failure
  // here; the other cases show up when the caller checks the status.
  TlsReply out;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) return out;
  // An OpenSSL client goes on with an unverified certificate by default; this makes the handshake
  // fail instead.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new_ssl_connect(ctx.get()), BIO_free_all);
  // Borrowed from the BIO chain, which frees it; it must not be freed separately.
  SSL* ssl = nullptr;
  BIO_get_ssl(bio.get(), &ssl);
  std::string host = "localhost:" + std::to_string(port);
  BIO_set_conn_hostname(bio.get(), host.c_str());
  SSL_set_tlsext_host_name(ssl, "localhost");
  // The line before only tells the server which name is wanted (SNI). This one has the certificate
  // checked for that name; without it any certificate from the same CA would pass. Both must be
  // set before the handshake.
  SSL_set1_host(ssl, "localhost");
  if (BIO_do_connect(bio.get()) != 1) {
    ADD_FAILURE() << "TLS connection to " << host << " failed";
    return out;
  }
  // "Connection: close" matters to the read loop below, which takes the end of the connection as
  // the end of the reply and would otherwise wait on a connection kept open.
  std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  if (BIO_write(bio.get(), request.data(), static_cast<int>(request.size())) !=
      static_cast<int>(request.size())) {
    return out;
  }
  std::string got;
  char buf[16384];
  // Zero and negative results both end the loop, so a connection that breaks midway gives a short
  // body, not an error.
  for (int n; (n = BIO_read(bio.get(), buf, sizeof buf)) > 0;) got.append(buf, n);
  size_t end = got.find("\r\n\r\n");
  if (got.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return out;
  // The status starts after the 9 characters of "HTTP/1.1 ", and atoi stops at the space behind
  // it: "HTTP/1.1 404 Not Found" gives 404.
  out.status = std::atoi(got.c_str() + 9);
  // The 2 keeps the last header's CRLF, so a search for a whole header line ending in CRLF also
  // finds the last one.
  out.head = got.substr(0, end + 2);
  out.body = got.substr(end + 4);
  return out;
}

// The simulator, started in dir on free ports with the given further
// arguments; tlsPort is 0 when it did not come up.
struct Simulator {
  // The child is started by the initializer; the body then polls its output up to 400 times, 50 ms
  // apart, about 20 seconds. It gives up early if the child exits, so callers must check tlsPort
  // before using it.
  Simulator(const bvtest::TempDir& dir, const std::vector<std::string>& more)
      : child(BV_SIMULATOR_EXE, args(dir, more), {}, dir.path()) {
    const std::string prefix = "server origin https://localhost:";
    for (int i = 0; i < 400 && child.running(); i++) {
      std::string out = child.outSoFar();
      size_t at = out.find(prefix);
      // Both texts must have appeared before the port is taken.
      if (at != std::string::npos && out.find("CA certificate") != std::string::npos) {
        tlsPort = std::atoi(out.c_str() + at + prefix.size());
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  // Static, so that a start expected to fail can use the same arguments without a Simulator
  // object.
  static std::vector<std::string> args(const bvtest::TempDir& dir,
                                       const std::vector<std::string>& more) {
    std::vector<std::string> a = {"--https-port", "0", "--http-port", "0", "--pki-dir",
                                  dir.file("pki")};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  bvtest::Child child;
  int tlsPort = 0;
};

TEST(SimulatorUpdates, ServesTheFolderByteExactAndNothingOutsideIt) {
  bvtest::TempDir dir;
  bvtest::writeAll(dir.file("secret"), "outside the updates folder\n");
  ASSERT_EQ(::mkdir(dir.file("updates").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.file("updates/sub").c_str(), 0700), 0);
  bvtest::writeAll(dir.file("updates/sub/inner"), "one level down\n");
  // "link" is a plain name that passes the spelling rules, yet leads to the secret outside; the
  // table below expects 404 for it.
  ASSERT_EQ(::symlink(dir.file("secret").c_str(), dir.file("updates/link").c_str()), 0);
  const std::string manifest =
      R"({"version":"1.0.26","url":"https://localhost/downloads/pc/bellvane-pc-1.0.26",)"
      R"("sha256":"00","signature":"AA=="})"
      "\n";
  // Every byte value, and more than a few read chunks' worth.
  std::string payload(3 << 20, '\0');
  // Since 7 is odd, stepping by it reaches all 256 values. The extra i / 251 makes the pattern
  // repeat only every 251 * 128 = 32128 bytes, so chunks of a power-of-two size that are lost,
  // doubled or swapped change the content.
  for (size_t i = 0; i < payload.size(); i++)
    payload[i] = static_cast<char>((i * 7 + i / 251) & 255);
  bvtest::writeAll(dir.file("updates/manifest.json"), manifest);
  bvtest::writeAll(dir.file("updates/bellvane-pc-1.0.26"), payload);

  Simulator sim(dir, {"--updates-dir", dir.file("updates")});
  ASSERT_GT(sim.tlsPort, 0) << sim.child.outSoFar() << sim.child.errSoFar();
  EXPECT_NE(
      sim.child.outSoFar().find("update files https://localhost:" + std::to_string(sim.tlsPort) +
                                "/downloads/pc/ from " + dir.file("updates")),
      std::string::npos)
      << sim.child.outSoFar();
  const std::string origin = "https://localhost:" + std::to_string(sim.tlsPort);
  const std::string ca = dir.file("pki/ca.pem");

  // The agent's own client fetches them as they are.
  HttpClient client;
  client.rootsPem = bvtest::readAll(ca);
  client.timeout = 30s;
  for (const auto& [name, bytes, type] :
       {std::tuple{"manifest.json", manifest, "application/json"},
        std::tuple{"bellvane-pc-1.0.26", payload, "application/octet-stream"}}) {
    auto [res, err] =
        httpDo(Context(), client, "GET", origin + "/downloads/pc/" + name, {}, "", 64 << 20);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res.status, 200) << name;
    EXPECT_EQ(res.header.get("Content-Type"), type) << name;
    // Compared as a bool, so a mismatch prints the two sizes and not megabytes of binary data.
    EXPECT_TRUE(res.body == bytes)
        << name << ": " << res.body.size() << " bytes, not " << bytes.size();
  }
  // HEAD must announce the full length of the file while sending none of it.
  TlsReply head = talkTls(sim.tlsPort, ca, "HEAD", "/downloads/pc/bellvane-pc-1.0.26");
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.head.find("Content-Length: " + std::to_string(payload.size()) + "\r\n"),
            std::string::npos)
      << head.head;
  EXPECT_EQ(head.body, "");

  const std::string badName = "bad update file name: one plain file name after /downloads/pc/\n";
  struct Case {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"GET", "/downloads/pc/missing", 404},
      {"GET", "/downloads/pc/sub", 404},
      {"GET", "/downloads/pc/link", 404},
      {"GET", "/downloads/pc/../secret", 400},
      {"GET", "/downloads/pc/..%2fsecret", 400},
      {"GET", "/downloads/pc/%2e%2e%2fsecret", 400},
      {"GET", "/downloads/pc/sub%2finner", 400},
      {"GET", "/downloads/pc/sub/inner", 400},
      {"GET", "/downloads/pc/..", 400},
      {"GET", "/downloads/pc/", 400},
      {"POST", "/downloads/pc/manifest.json", 405},
  };
  // 400 means the name itself was refused, 404 that an acceptable name leads to nothing that is
  // served, 405 that the method is wrong. Whatever the status, the reply must not contain the text
  // of "secret" or "sub/inner".
  for (const Case& c : cases) {
    TlsReply r = talkTls(sim.tlsPort, ca, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    EXPECT_EQ(r.body.find("outside the updates folder"), std::string::npos) << c.target;
    EXPECT_EQ(r.body.find("one level down"), std::string::npos) << c.target;
    if (c.status == 400) {
      EXPECT_EQ(r.body, badName) << c.target;
    }
  }
  EXPECT_NE(sim.child.errSoFar().find("update file /downloads/pc/bellvane-pc-1.0.26 -> 200 (" +
                                      std::to_string(payload.size()) + " bytes)"),
            std::string::npos)
      << sim.child.errSoFar();
  // A termination signal has to end in an orderly exit with code 0, not in death by the signal.
  sim.child.signal(SIGTERM);
  EXPECT_EQ(sim.child.wait().exitCode, 0);
}

// Covers the option's two other states: pointing at something that is no folder, which must end
// the program with code 1, and left out, which must leave the simulator running but without update
// files.
TEST(SimulatorUpdates, WithoutAFolderNothingIsServed) {
  bvtest::TempDir dir;
  // A file where a folder was meant stops the simulator at the start.
  bvtest::writeAll(dir.file("not-a-folder"), "x");
  bvtest::ProcessResult refused = bvtest::run(
      BV_SIMULATOR_EXE, Simulator::args(dir, {"--updates-dir", dir.file("not-a-folder")}));
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("--updates-dir " + dir.file("not-a-folder") + " is not a folder"),
            std::string::npos)
      << refused.err;

  // The file lies in the simulator's working folder, where a careless
  // server might look.
  bvtest::writeAll(dir.file("manifest.json"), "{}");
  Simulator sim(dir, {});
  ASSERT_GT(sim.tlsPort, 0) << sim.child.errSoFar();
  EXPECT_EQ(sim.child.outSoFar().find("update files"), std::string::npos) << sim.child.outSoFar();
  TlsReply r = talkTls(sim.tlsPort, dir.file("pki/ca.pem"), "GET", "/downloads/pc/manifest.json");
  EXPECT_EQ(r.status, 404);
  // The text tells this 404 apart from the one for a file missing in a given folder.
  EXPECT_EQ(r.body,
            "not found: the simulator serves no update files (start it with --updates-dir DIR)\n");
  sim.child.signal(SIGTERM);
  EXPECT_EQ(sim.child.wait().exitCode, 0);
}

}  // namespace
}  // namespace bv
