// bellvane-simulator: plays the service's server on this machine, so that an
// agent can be enrolled and driven with nothing but curl.
//
//   bellvane-simulator [--https-port N] [--http-port N] [--pki-dir DIR]
//                      [--answer-timeout SECONDS] [--updates-dir DIR]
//
// The agent is started with --server https://localhost:<https-port> and
// must trust DIR/ca.pem. Device-API requests sent to
// http://127.0.0.1:<http-port>/api/v1/... are forwarded to the connected
// agent as the server would send them; GET /simulator/agents lists the
// enrolled agents with their latest status. Both take only requests with
// the run's token (printed at the start) in the X-Simulator-Token header.
// Its page, http://127.0.0.1:<http-port>/, shows and edits the agent's
// schedule; the link printed at the start carries the token. With
// --updates-dir, GET https://localhost:<https-port>/downloads/pc/NAME
// answers the file DIR/NAME, as the service's download host serves update
// manifests and payloads.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "local_pki.h"
#include "server.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kUsage =
    "usage: bellvane-simulator [--https-port N] [--http-port N] [--pki-dir DIR]\n"
    "                          [--answer-timeout SECONDS] [--updates-dir DIR]\n"
    "  --https-port     the service origin the agent enrols and connects to (default 9443;\n"
    "                   0 picks a free port)\n"
    "  --http-port      the loopback port whose /api/v1/... requests go to the agent\n"
    "                   (default 9080; 0 picks a free port); it takes only requests that\n"
    "                   carry the token printed at the start in the X-Simulator-Token header\n"
    "  --pki-dir        where the CA certificate (ca.pem) and the server's certificate\n"
    "                   and key are kept and reused (default ./bellvane-simulator-pki)\n"
    "  --answer-timeout how long a forwarded request waits for the agent (default 120)\n"
    "  --updates-dir    a folder whose files the service origin serves as update files:\n"
    "                   GET /downloads/pc/NAME answers DIR/NAME (default: none, 404)\n";

struct Options {
  int httpsPort = 9443;
  int httpPort = 9080;
  std::string pkiDir = "bellvane-simulator-pki";
  int answerTimeout = 120;
  std::string updatesDir;
};

bool parseInt(const std::string& s, int lo, int hi, int* out) {
  std::optional<int64_t> v = bv::parseIntInRange(s, lo, hi);
  if (!v) return false;
  *out = static_cast<int>(*v);
  return true;
}

bool parseArgs(const std::vector<std::string>& args, Options* o) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") return false;
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "%s needs a value\n", a.c_str());
      return false;
    }
    const std::string& v = args[++i];
    bool ok = true;
    if (a == "--https-port") {
      ok = parseInt(v, 0, 65535, &o->httpsPort);
    } else if (a == "--http-port") {
      ok = parseInt(v, 0, 65535, &o->httpPort);
    } else if (a == "--answer-timeout") {
      ok = parseInt(v, 1, 86400, &o->answerTimeout);
    } else if (a == "--pki-dir") {
      o->pkiDir = v;
    } else if (a == "--updates-dir") {
      o->updatesDir = v;
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return false;
    }
    if (!ok) {
      std::fprintf(stderr, "invalid value for %s: %s\n", a.c_str(), v.c_str());
      return false;
    }
  }
  return true;
}

// The PKI kept in dir, or a new one written there when it is missing,
// unusable or about to expire.
bv::Result<bvsim::LocalPki> loadOrMakePki(const std::string& dir, bool* made) {
  std::string caPath = bv::fs::joinPath(dir, "ca.pem");
  std::string certPath = bv::fs::joinPath(dir, "server.pem");
  std::string keyPath = bv::fs::joinPath(dir, "server-key.pem");
  *made = false;
  auto [ca, caErr] = bv::fs::readFile(caPath);
  auto [cert, certErr] = bv::fs::readFile(certPath);
  auto [key, keyErr] = bv::fs::readFile(keyPath);
  if (!caErr && !certErr && !keyErr) {
    bvsim::LocalPki kept{ca, cert, key};
    if (!bvsim::checkLocalPki(kept, std::chrono::system_clock::now() + 24h)) return {kept, {}};
  }
  if (bv::Error err = bv::fs::mkdirAll(dir)) return err;
  auto [pki, err] = bvsim::makeLocalPki("BellVane PC local simulator CA", 397 * 24h);
  if (err) return err;
  // The key first: a certificate without its key is never left behind.
  for (const auto& [path, bytes] :
       {std::pair{keyPath, pki.keyPem}, {certPath, pki.certPem}, {caPath, pki.caPem}}) {
    if (bv::Error werr = bv::fs::replaceFile(path, bytes)) return werr;
  }
  *made = true;
  return {pki, {}};
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseArgs(std::vector<std::string>(argv + 1, argv + argc), &o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto [dir, absErr] = bv::fs::absolutePath(o.pkiDir);
  if (absErr) {
    std::fprintf(stderr, "bellvane-simulator: %s\n", absErr.message().c_str());
    return 1;
  }
  std::string updatesDir;
  if (!o.updatesDir.empty()) {
    auto [abs, err] = bv::fs::absolutePath(o.updatesDir);
    if (err || !bv::fs::isDir(abs)) {
      std::fprintf(stderr, "bellvane-simulator: --updates-dir %s is not a folder\n",
                   o.updatesDir.c_str());
      return 1;
    }
    updatesDir = abs;
  }
  bool made = false;
  auto [pki, pkiErr] = loadOrMakePki(dir, &made);
  if (pkiErr) {
    std::fprintf(stderr, "bellvane-simulator: certificates: %s\n", pkiErr.message().c_str());
    return 1;
  }

  auto [newToken, tokenErr] = bvsim::newApiToken();
  const std::string& token = newToken;  // a plain variable: the lambda below captures it
  if (tokenErr) {
    std::fprintf(stderr, "bellvane-simulator: token: %s\n", tokenErr.message().c_str());
    return 1;
  }

  bvsim::Registry registry;
  bvsim::ServerOptions options;
  options.tlsPort = o.httpsPort;
  options.apiPort = o.httpPort;
  options.pki = pki;
  options.answerTimeout = std::chrono::seconds(o.answerTimeout);
  options.apiToken = token;
  options.updatesDir = updatesDir;
  std::string caPath = bv::fs::joinPath(dir, "ca.pem");
  bv::Error err = bvsim::serve(options, registry, [&](bvsim::ServerPorts ports) {
    std::printf("bellvane-simulator: server origin https://localhost:%d\n", ports.tls);
    std::printf("bellvane-simulator: device API http://127.0.0.1:%d/api/v1/\n", ports.api);
    std::printf("bellvane-simulator: API token %s (send it in the %s header)\n", token.c_str(),
                bvsim::kTokenHeader);
    std::printf("bellvane-simulator: page http://127.0.0.1:%d/#token=%s\n", ports.api,
                token.c_str());
    if (!updatesDir.empty()) {
      std::printf("bellvane-simulator: update files https://localhost:%d%s from %s\n", ports.tls,
                  std::string(bvsim::kUpdatesPrefix).c_str(), updatesDir.c_str());
    }
    std::printf("bellvane-simulator: CA certificate %s (%s)\n", caPath.c_str(),
                made ? "new: trust it before starting the agent" : "kept from an earlier run");
    std::fflush(stdout);
  });
  if (err) {
    std::fprintf(stderr, "bellvane-simulator: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
