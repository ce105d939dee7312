// An agent with an update source pointing at a TLS test server on
// 127.0.0.1 that serves a manifest signed by a test key and its payload, a
// fake clock for the time of day and for waits, and a fake updater start
// that records what it was given.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "support/agent_parts.h"
#include "support/capturing_sink.h"
#include "support/configured_test.h"
#include "support/ed25519_signer.h"
#include "support/fake_clock.h"
#include "support/test_agent.h"
#include "support/tls_server.h"
#include "update/update_check.h"

namespace bvtest {

// The instant at which Korea shows 2026-12-16 h:mi.
inline bv::TimePoint kstToday(int h, int mi) {
  using namespace std::chrono;
  return bv::TimePoint(sys_days{2026y / 12 / 16}) + hours(h) + minutes(mi) - hours(9);
}

// Answers of the test server.
inline HttpAnswer okAnswer(std::string body) {
  HttpAnswer a;
  a.body = std::move(body);
  return a;
}
inline HttpAnswer statusAnswer(int status) {
  HttpAnswer a;
  a.status = status;
  return a;
}
inline HttpAnswer redirectAnswer(const std::string& location) {
  HttpAnswer a;
  a.status = 302;
  a.header = {{"Location", location}};
  return a;
}

class UpdateTest : public ConfiguredTest {
 public:
  using ConfiguredTest::cfg;

  void SetUp() override {
    ConfiguredTest::SetUp();
    exe = dir.file("bellvane-pc");
    writeAll(exe, "the running agent");
    payload = std::string(100000, 'x') + "the new agent";
    server.onHttp([this](const HttpExchange& ex) {
      std::lock_guard<std::mutex> g(mu);
      requests.push_back(ex.target);
      auto it = answers.find(ex.target);
      if (it == answers.end()) return statusAnswer(404);
      return it->second;
    });
    serve("/payload.exe", okAnswer(payload));
    offer("1.0.26");
  }

  void TearDown() override {
    updater.reset();
    app.reset();
  }

  // Builds the agent with the configuration's update source pointing at the
  // test server's manifest (unless the test changed cfg before).
  void build(bool withSource = true) {
    if (withSource) {
      cfg.updateManifestURL = server.origin() + "/manifest.json";
      cfg.updatePublicKey = signer.publicKeyBase64();
    }
    auto [a, err] = buildAgent(path, version, sink.sink(), cfg, clock);
    ASSERT_FALSE(err) << err.message();
    app = std::move(a);
    bv::UpdateOptions o;
    o.client.rootsPem = server.caPem();
    o.executablePath = [this]() -> bv::Result<std::string> { return {exe, bv::Error()}; };
    o.pid = 4242;
    o.launch = [this](const bv::UpdateLaunch& l) {
      std::lock_guard<std::mutex> g(mu);
      launches.push_back(l);
      return launchError;
    };
    o.dayClock = &clock;
    o.waitClock = &clock;
    o.maxPayload = maxPayload;
    if (timeout.count() > 0) o.client.timeout = timeout;
    updater = std::make_unique<bv::Updater>(
        bv::UpdaterParts{app.settings(), app.board(), app.gate(), app.run(), app.playback(), clock},
        o);
  }

  void serve(const std::string& target, HttpAnswer answer) {
    std::lock_guard<std::mutex> g(mu);
    answers[target] = std::move(answer);
  }

  // A manifest for the version, signed by the test key; `edit` may change
  // the members after signing.
  std::string manifestText(const std::string& version, const std::string& url,
                           const std::string& sha256, const std::string& signature) {
    bv::json::Object m{{"version", bv::json::Value::string(version)},
                       {"url", bv::json::Value::string(url)},
                       {"sha256", bv::json::Value::string(sha256)},
                       {"signature", bv::json::Value::string(signature)}};
    bv::json::Writer w;
    w.value(bv::json::Value::object(m));
    return w.str();
  }
  void offer(const std::string& version, std::string url = "", std::string sha256 = "") {
    if (url.empty()) url = server.origin() + "/payload.exe";
    if (sha256.empty()) sha256 = bv::sha256Hex(payload);
    std::string message = version + "\n" + url + "\n" + bv::asciiLower(sha256);
    serve("/manifest.json",
          okAnswer(manifestText(version, url, sha256, bv::base64Encode(signer.sign(message)))));
  }

  int requestsFor(const std::string& target) {
    std::lock_guard<std::mutex> g(mu);
    int n = 0;
    for (const std::string& t : requests) n += t == target;
    return n;
  }
  size_t launchCount() {
    std::lock_guard<std::mutex> g(mu);
    return launches.size();
  }
  std::string updateErr() { return app.board().status().error; }

  TlsTestServer server;
  Ed25519Signer signer;
  FakeClock clock{kstToday(13, 0)};
  CapturingSink sink;
  std::string version = "1.0.25";  // the running agent's
  std::string exe;
  std::string payload;
  uint64_t maxPayload = bv::kMaxUpdatePayload;
  std::chrono::milliseconds timeout{0};
  TestAgent app;
  std::unique_ptr<bv::Updater> updater;

  std::mutex mu;
  std::map<std::string, HttpAnswer> answers;
  std::vector<std::string> requests;
  std::vector<bv::UpdateLaunch> launches;
  bv::Error launchError;
};

}  // namespace bvtest
