// The setup page in a real browser: headless Chromium, driven through
// chromedriver's WebDriver API on 127.0.0.1, fills the form and submits it
// to setup mode running in this process. A screenshot of the filled page is
// left in the build folder (artifacts/setup-page.png) for a person to look
// at. Nothing but 127.0.0.1 is contacted.
#include <sys/stat.h>

#include <csignal>
#include <thread>

#include "app/local_http_server.h"
#include "app/setup_fixture.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"

namespace bv {
namespace {

constexpr char kChromium[] = "/usr/bin/chromium";
constexpr char kChromedriver[] = "/usr/bin/chromedriver";
constexpr char kElementKey[] = "element-6066-11e4-a52e-4f735466cecf";

std::string jsonText(std::string_view s) {
  std::string out;
  json::appendString(out, s);
  return out;
}

// A port of 127.0.0.1 that nothing listens on at the moment.
int freeLoopbackPort() {
  auto [server, err] = LocalHttpServer::listen();
  return err ? 0 : server->port();
}

// One WebDriver session of chromedriver on `port`.
class WebDriver {
 public:
  explicit WebDriver(int port) : port_(port) {}

  // The "value" member of the answer; a failed command fails the test.
  json::Value call(const std::string& method, const std::string& path,
                   const std::string& body = "") {
    // Starting the browser takes a while.
    LoopbackReply r = bvtest::loopbackRequest(port_, method, path, body, "application/json", 60s);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.error << r.body;
    auto [v, err] = json::parse(r.body);
    if (err || !v.isObject() || !v.find("value")) {
      ADD_FAILURE() << method << " " << path << ": " << r.body;
      return json::Value();
    }
    return *v.find("value");
  }

  bool ready() { return bvtest::loopbackRequest(port_, "GET", "/status", "", "").status == 200; }

  void startSession(const std::string& profileDir) {
    std::string args;
    for (const char* arg :
         {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
          "--disable-background-networking", "--disable-component-update", "--disable-sync",
          "--disable-dev-shm-usage", "--window-size=800,900"}) {
      args += (args.empty() ? "" : ",") + jsonText(arg);
    }
    args += "," + jsonText("--user-data-dir=" + profileDir);
    json::Value v = call("POST", "/session",
                         "{\"capabilities\":{\"alwaysMatch\":{\"browserName\":\"chrome\","
                         "\"goog:chromeOptions\":{\"binary\":" +
                             jsonText(kChromium) + ",\"args\":[" + args + "]}}}}");
    const json::Value* id = v.isObject() ? v.find("sessionId") : nullptr;
    ASSERT_TRUE(id && id->isString());
    session_ = "/session/" + id->asString();
  }

  void endSession() {
    if (!session_.empty()) call("DELETE", session_);
    session_.clear();
  }

  void go(const std::string& url) {
    call("POST", session_ + "/url", "{\"url\":" + jsonText(url) + "}");
  }

  std::string element(const std::string& css) {
    json::Value v = call("POST", session_ + "/element",
                         "{\"using\":\"css selector\",\"value\":" + jsonText(css) + "}");
    const json::Value* id = v.isObject() ? v.find(kElementKey) : nullptr;
    if (!id || !id->isString()) {
      ADD_FAILURE() << "no element " << css;
      return "";
    }
    return session_ + "/element/" + id->asString();
  }

  void type(const std::string& css, const std::string& text) {
    std::string e = element(css);
    call("POST", e + "/clear", "{}");
    call("POST", e + "/value", "{\"text\":" + jsonText(text) + "}");
  }

  void click(const std::string& css) { call("POST", element(css) + "/click", "{}"); }

  // The computed value of a style property of an element.
  std::string style(const std::string& css, const std::string& property) {
    json::Value v = call("GET", element(css) + "/css/" + property);
    return v.isString() ? v.asString() : "";
  }

  std::string source() {
    json::Value v = call("GET", session_ + "/source");
    return v.isString() ? v.asString() : "";
  }

  std::string screenshotPng() {
    json::Value v = call("GET", session_ + "/screenshot");
    if (!v.isString()) return "";
    auto [png, err] = base64Decode(v.asString());
    EXPECT_FALSE(err) << err.message();
    return png;
  }

 private:
  int port_;
  std::string session_;
};

TEST_F(SetupPage, FilledAndSubmittedInARealBrowser) {
  struct stat st;
  if (stat(kChromium, &st) != 0 || stat(kChromedriver, &st) != 0) {
    GTEST_SKIP() << "needs " << kChromium << " and " << kChromedriver
                 << " (packages chromium, chromium-driver)";
  }
  bvtest::TempDir profile;
  int driverPort = freeLoopbackPort();
  ASSERT_NE(driverPort, 0);
  bvtest::Child driver(kChromedriver, {"--port=" + std::to_string(driverPort)},
                       {"HOME=" + profile.path()});
  WebDriver wd(driverPort);
  for (int i = 0; i < 200 && !wd.ready(); i++) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(wd.ready()) << driver.errSoFar() << driver.outSoFar();

  start();
  wd.startSession(profile.file("chromium"));
  ASSERT_FALSE(HasFatalFailure());
  // The browser ends with the session, whichever way the test goes on.
  struct SessionEnd {
    WebDriver& wd;
    bvtest::Child& driver;
    ~SessionEnd() {
      wd.endSession();
      driver.signal(SIGTERM);
      driver.wait();
    }
  } sessionEnd{wd, driver};
  wd.go("http://127.0.0.1:" + std::to_string(port) + "/");
  // The page's style sheet is applied: the content security policy allows
  // it (and nothing else).
  EXPECT_EQ(wd.style("body", "max-width"), "560px");
  const std::string key = "MCowBQYDK2VwAyEAq83vEWhF3Vrr0DvqdJ2BqL6mQh7s4JzYkqCUvTfg9Yo=";
  wd.type("input[name=server_url]", "https://shop.example:8443/");
  wd.type("input[name=update_manifest_url]", "https://updates.example/pc/manifest.json");
  wd.type("input[name=update_public_key]", key);

  std::string png = wd.screenshotPng();
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  std::string artifacts = std::string(BV_BUILD_DIR) + "/artifacts";
  ASSERT_FALSE(fs::mkdirAll(artifacts));
  bvtest::writeAll(artifacts + "/setup-page.png", png);

  wd.click("button[type=submit]");
  std::string saved = wd.source();
  for (int i = 0; i < 100 && saved.find(kSavedPage) == std::string::npos; i++) {
    std::this_thread::sleep_for(100ms);
    saved = wd.source();
  }
  EXPECT_NE(saved.find(kSavedPage), std::string::npos) << saved;

  expectSavedAndEnded("https://shop.example:8443", "https://updates.example/pc/manifest.json", key);
}

}  // namespace
}  // namespace bv
