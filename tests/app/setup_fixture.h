// Setup mode run for real on a thread of the test: the page served on
// 127.0.0.1, the configuration in a temporary folder, the time-out on a
// clock that only the test moves. The page's opener is the test's own, so
// no browser starts unless the test starts one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/setup.h"
#include "config/config.h"
#include "gtest/gtest.h"
#include "support/configured_test.h"
#include "support/fake_clock.h"
#include "support/loopback_client.h"

namespace bv {

using namespace std::chrono_literals;
using bvtest::LoopbackReply;
using bvtest::loopbackRequest;

inline const std::string kSavedPage =
    "<h2>Settings saved</h2><p>Start BELLVANE PC normally to connect. You may close this "
    "page.</p>";

// The value of the hidden anti-forgery field of a page.
inline std::string tokenOf(const std::string& page) {
  std::string marker = "name=\"csrf\" value=\"";
  size_t at = page.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return page.substr(at, page.find('"', at) - at);
}

inline std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += bvtest::formEscape(k) + "=" + bvtest::formEscape(v);
  }
  return out;
}

// Over a configuration made the way a first start makes it, with update
// settings added.
class SetupPage : public bvtest::ConfiguredTest {
 protected:
  void SetUp() override {
    ConfiguredTest::SetUp();
    cfg.updateManifestURL = "https://updates.example/m.json?a=1&b=\"<x>'";
    cfg.updatePublicKey = "key\"&<>";
    ASSERT_FALSE(saveConfig(path, cfg));
    before = bvtest::readAll(path);
  }

  void TearDown() override {
    // A run the test left going ends at its time-out.
    if (!runner.joinable()) return;
    while (running()) {
      clock.advance(31min);
      std::this_thread::sleep_for(10ms);
    }
    runner.join();
  }

  // Starts setup mode and learns the page's port from its opener.
  void start(SetupOptions options = {}) {
    options.openPage = [this](int p) {
      std::lock_guard<std::mutex> lk(mu);
      port = p;
      cv.notify_all();
    };
    options.clock = &clock;
    runner = std::thread([this, options] {
      Error err = runSetup(path, options);
      std::lock_guard<std::mutex> lk(mu);
      result = err;
      ended = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [this] { return port != 0 || ended; });
    ASSERT_NE(port, 0) << result.message();
  }

  // The end of the run, within the limit (it fails the test otherwise).
  Error finish(std::chrono::seconds limit = 20s) {
    std::unique_lock<std::mutex> lk(mu);
    if (!cv.wait_for(lk, limit, [this] { return ended; })) {
      ADD_FAILURE() << "setup mode did not end";
      return Error::make("still running");
    }
    lk.unlock();
    runner.join();
    return result;
  }

  // Setup mode has ended without error, and the file holds these settings
  // with the identity and every other member as they were.
  void expectSavedAndEnded(const std::string& server, const std::string& manifest,
                           const std::string& key) {
    Error err = finish();
    EXPECT_FALSE(err) << err.message();
    auto [after, loadErr] = loadConfig(path);
    ASSERT_FALSE(loadErr) << loadErr.message();
    Config want = cfg;
    want.serverURL = server;
    want.updateManifestURL = manifest;
    want.updatePublicKey = key;
    EXPECT_EQ(after, want);
  }

  bool running() {
    std::lock_guard<std::mutex> lk(mu);
    return !ended;
  }

  std::string token() { return tokenOf(loopbackRequest(port, "GET", "/").body); }

  LoopbackReply post(const std::string& body, const std::string& target = "/") {
    return loopbackRequest(port, "POST", target, body);
  }

  bvtest::FakeClock clock{TimePoint{} + 1000h};
  std::string before;
  int port = 0;
  std::thread runner;
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  Error result;
};

}  // namespace bv
