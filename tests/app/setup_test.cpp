// The setup page served for real on 127.0.0.1: requests from a real TCP
// client, the configuration saved in a temporary folder, the time-out on a
// clock the test moves. No browser is started: the page's opener is the
// test's own.
#include <future>

#include "app/setup_fixture.h"
#include "base/crypto.h"

namespace bv {
namespace {

// The raw text of a request with the Host and Origin fields given (none
// when empty).
std::string rawRequest(const std::string& method, const std::string& host,
                       const std::string& origin, const std::string& body = "",
                       const std::string& version = "HTTP/1.1") {
  std::string raw = method + " / " + version + "\r\n";
  if (!host.empty()) raw += "Host: " + host + "\r\n";
  if (!origin.empty()) raw += "Origin: " + origin + "\r\n";
  raw += "Connection: close\r\n";
  if (method == "POST") {
    raw += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n";
  }
  return raw + "\r\n" + body;
}

// Every answer may be kept nowhere and shown in no frame, sends no address
// on, and lets the page load nothing but its own style sheet (the text of
// its <style> element, by its hash) and post only to itself.
void expectGuarded(const LoopbackReply& r, const std::string& page, const std::string& name) {
  EXPECT_EQ(r.header.count("cache-control") ? r.header.at("cache-control") : "", "no-store")
      << name;
  EXPECT_EQ(r.header.count("x-frame-options") ? r.header.at("x-frame-options") : "", "DENY")
      << name;
  EXPECT_EQ(r.header.count("referrer-policy") ? r.header.at("referrer-policy") : "", "no-referrer")
      << name;
  size_t from = page.find("<style>");
  size_t to = page.find("</style>");
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << page;
  from += std::string("<style>").size();
  std::string style = page.substr(from, to - from);
  EXPECT_EQ(r.header.count("content-security-policy") ? r.header.at("content-security-policy") : "",
            "default-src 'none'; style-src 'sha256-" + base64Encode(sha256(style)) +
                "'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'")
      << name;
}

TEST_F(SetupPage, ServesTheFormWithTheConfigurationsValuesEscaped) {
  start();
  LoopbackReply page = loopbackRequest(port, "GET", "/any/path?x=1");
  ASSERT_EQ(page.status, 200) << page.error;
  EXPECT_EQ(page.header["content-type"], "text/html; charset=utf-8");
  const std::string& html = page.body;
  for (const std::string& part : std::vector<std::string>{
           "<title>BELLVANE PC setup</title>",
           "<meta name=\"viewport\"",
           // The form's post carries the page's origin, not "null".
           "<meta name=\"referrer\" content=\"same-origin\">",
           "max-width:560px",
           "font-family:sans-serif;font-size:16px",
           "<h1>BELLVANE PC 연결 설정</h1>",
           "<form method=\"post\">",
           ">서버 HTTPS 주소</label>",
           ">Manifest URL</label>",
           ">Ed25519 공개키 (Base64, 32 bytes)</label>",
           "앱 로그인이나 페어링 코드는 필요하지 않습니다. 기존 PC 장치 번호와 인증 정보는 "
           "변경하지 않습니다.",
           "<h2>선택: 자동 업데이트</h2>",
           "<button type=\"submit\">보안 저장 및 연결</button>",
           "</form>\n<p class=\"note\">장비 인증정보는 이 Windows 설치의 공용 DPAPI로 암호화해 "
           "data 폴더 밖에 저장합니다. 업데이트 시간 기본값은 한국 시간 04:00–05:00입니다. "
           "비밀키를 모르는 경우 업데이트 항목을 비워 두세요.</p>",
           // Fields: kinds and values, the values escaped for an attribute.
           "name=\"server_url\" type=\"text\" required value=\"" + cfg.serverURL + "\"",
           "name=\"update_manifest_url\" type=\"url\" "
           "value=\"https://updates.example/m.json?a=1&amp;b=&#34;&lt;x&gt;&#39;\"",
           "name=\"update_public_key\" type=\"text\" autocomplete=\"off\" "
           "value=\"key&#34;&amp;&lt;&gt;\"",
       }) {
    EXPECT_NE(html.find(part), std::string::npos) << "missing: " << part << "\n" << html;
  }
  // The identity is never shown.
  EXPECT_EQ(html.find(cfg.agentID), std::string::npos);
  EXPECT_EQ(html.find(cfg.token), std::string::npos);
  // The anti-forgery value: 26 characters of the base32 alphabet, the same
  // on every page of the run.
  std::string csrf = tokenOf(html);
  EXPECT_EQ(csrf.size(), 26u);
  EXPECT_EQ(csrf.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << csrf;
  EXPECT_EQ(token(), csrf);
  expectGuarded(page, html, "the page");
  // The style sheet is the page's only inline content: no script, no
  // attribute style.
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find(" style="), std::string::npos);
}

// Refused submissions change nothing and leave the page usable; then a good
// one ends setup mode.
TEST_F(SetupPage, RefusesBadSubmissionsAndSavesAGoodOne) {
  start();
  std::string csrf = token();
  ASSERT_EQ(csrf.size(), 26u);
  std::string offByOne = csrf;
  offByOne.back() = offByOne.back() == 'A' ? 'B' : 'A';
  std::string allWrong = csrf;
  for (char& c : allWrong) c = c == 'A' ? 'B' : 'A';
  std::string good = "https://new.example:8443";
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"csrf off by one", "POST", form({{"csrf", offByOne}, {"server_url", good}}), 403,
       "invalid setup request\n"},
      {"csrf of the right length, all wrong", "POST",
       form({{"csrf", allWrong}, {"server_url", good}}), 403, "invalid setup request\n"},
      {"csrf missing", "POST", form({{"server_url", good}}), 403, "invalid setup request\n"},
      {"csrf with a longer tail", "POST", form({{"csrf", csrf + "A"}, {"server_url", good}}), 403,
       "invalid setup request\n"},
      {"server with a path", "POST", form({{"csrf", csrf}, {"server_url", good + "/api"}}), 400,
       "enter an HTTPS server origin\n"},
      {"plain http server", "POST", form({{"csrf", csrf}, {"server_url", "http://new.example"}}),
       400, "enter an HTTPS server origin\n"},
      {"no server", "POST", form({{"csrf", csrf}}), 400, "enter an HTTPS server origin\n"},
      {"bad escape", "POST", "csrf=" + csrf + "&server_url=%zz", 400,
       "invalid URL escape \"%zz\"\n"},
      {"semicolon separator", "POST", "csrf=" + csrf + ";server_url=x", 400,
       "invalid semicolon separator in query\n"},
      // Bytes that are no UTF-8 would be saved as U+FFFD, not as given.
      {"server not UTF-8", "POST", form({{"csrf", csrf}, {"server_url", "https://b\xF0.example"}}),
       400, "server_url is not UTF-8 text\n"},
      {"update source not UTF-8", "POST",
       form({{"csrf", csrf}, {"server_url", good}, {"update_manifest_url", "https://u\xFF/m"}}),
       400, "update_manifest_url is not UTF-8 text\n"},
      {"update key not UTF-8", "POST",
       form({{"csrf", csrf}, {"server_url", good}, {"update_public_key", "k\xC3"}}), 400,
       "update_public_key is not UTF-8 text\n"},
      {"PUT", "PUT", form({{"csrf", csrf}, {"server_url", good}}), 405, "method not allowed\n"},
      {"DELETE", "DELETE", "", 405, "method not allowed\n"},
  };
  std::string page = loopbackRequest(port, "GET", "/").body;
  for (const Case& c : cases) {
    LoopbackReply r = loopbackRequest(port, c.method, "/", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.error;
    EXPECT_EQ(r.body, c.answer) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(r.header["content-type"], "text/plain; charset=utf-8") << c.name;
    }
    expectGuarded(r, page, c.name);
    EXPECT_EQ(bvtest::readAll(path), before) << c.name << ": the file changed";
  }
  // An answer the server makes itself is guarded as well.
  LoopbackReply unreadable = bvtest::loopbackExchange(port, "GET\r\n\r\n", 10s);
  EXPECT_EQ(unreadable.status, 400) << unreadable.error;
  expectGuarded(unreadable, page, "a request the server cannot read");
  EXPECT_TRUE(running());

  // The anti-forgery value in the query, the rest in the body; a final
  // slash is dropped, and empty update fields remove both settings.
  LoopbackReply saved = post(form({{"server_url", " " + good + "/"},
                                   {"update_manifest_url", ""},
                                   {"update_public_key", ""}}),
                             "/?csrf=" + csrf);
  EXPECT_EQ(saved.status, 200) << saved.error;
  EXPECT_EQ(saved.body, kSavedPage);
  EXPECT_EQ(saved.header["content-type"], "text/html; charset=utf-8");
  expectSavedAndEnded(good, "", "");
  auto [after, loadErr] = loadConfig(path);
  ASSERT_FALSE(loadErr) << loadErr.message();
  std::string encoded = encodeConfigJSON(after);
  EXPECT_EQ(encoded.find("update_manifest_url"), std::string::npos) << encoded;
  EXPECT_EQ(encoded.find("update_public_key"), std::string::npos) << encoded;
}

// The page answers only the browser of this PC that opened it: a page of
// another site that reaches the port (a name of its own resolved to
// 127.0.0.1, a form or a script of its own) names another host or sends
// another origin, and is refused before anything is read or saved. A valid
// anti-forgery value does not help it.
TEST_F(SetupPage, RefusesOtherHostsAndOrigins) {
  start();
  std::string csrf = token();
  std::string page = loopbackRequest(port, "GET", "/").body;
  const std::string self = "127.0.0.1:" + std::to_string(port);
  const std::string selfOrigin = "http://" + self;
  const std::string otherPort = "127.0.0.1:" + std::to_string(port == 65535 ? 1 : port + 1);
  std::string save = form({{"csrf", csrf}, {"server_url", "https://evil.example"}});
  struct Case {
    const char* name;
    std::string raw;
    int status;
  } cases[] = {
      {"a name of another site", rawRequest("GET", "evil.example:" + std::to_string(port), ""),
       403},
      {"localhost", rawRequest("GET", "localhost:" + std::to_string(port), ""), 403},
      {"no port", rawRequest("GET", "127.0.0.1", ""), 403},
      {"another port", rawRequest("GET", otherPort, ""), 403},
      {"no Host", rawRequest("GET", "", "", "", "HTTP/1.0"), 403},
      {"Host with a space after", rawRequest("GET", self + " x", ""), 403},
      {"two Host fields",
       "GET / HTTP/1.1\r\nHost: evil.example\r\nHost: " + self + "\r\nConnection: close\r\n\r\n",
       400},
      {"another origin", rawRequest("GET", self, "http://evil.example"), 403},
      {"the origin null", rawRequest("GET", self, "null"), 403},
      {"https origin", rawRequest("GET", self, "https://" + self), 403},
      {"origin of another port", rawRequest("GET", self, "http://" + otherPort), 403},
      {"origin with a slash", rawRequest("GET", self, selfOrigin + "/"), 403},
      {"empty origin",
       "GET / HTTP/1.1\r\nHost: " + self + "\r\nOrigin: \r\nConnection: close\r\n\r\n", 403},
      {"a save from another site's form", rawRequest("POST", self, "http://evil.example", save),
       403},
      {"a save under a name of another site",
       rawRequest("POST", "evil.example:" + std::to_string(port), selfOrigin, save), 403},
      {"a save from a page without an origin", rawRequest("POST", self, "null", save), 403},
  };
  for (const Case& c : cases) {
    LoopbackReply r = bvtest::loopbackExchange(port, c.raw, 10s, true);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.error;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "invalid setup request\n") << c.name;
    }
    EXPECT_EQ(r.body.find("csrf"), std::string::npos) << c.name;
    expectGuarded(r, page, c.name);
    EXPECT_EQ(bvtest::readAll(path), before) << c.name << ": the file changed";
  }
  EXPECT_TRUE(running());

  // The page's own address, with and without its origin, as a browser sends
  // them: the page, then the save.
  LoopbackReply own =
      bvtest::loopbackExchange(port, rawRequest("GET", self, selfOrigin), 10s, true);
  EXPECT_EQ(own.status, 200) << own.error;
  EXPECT_EQ(tokenOf(own.body), csrf);
  LoopbackReply saved = bvtest::loopbackExchange(
      port,
      rawRequest("POST", self, selfOrigin,
                 form({{"csrf", csrf}, {"server_url", "https://a.example"}})),
      10s, true);
  EXPECT_EQ(saved.status, 200) << saved.error << saved.body;
  expectSavedAndEnded("https://a.example", "", "");
}

// At most 16 connections are served at once: the 17th and every later one
// is closed at once, unanswered, while the 16 wait for their header. Once
// the header time limit has closed those, the page is served again.
TEST_F(SetupPage, ServesSixteenConnectionsAtOnceAndClosesTheRest) {
  // The limit is real time: long enough that the first 16 stay open while
  // the rest are made and checked, short enough for the test.
  const auto limit = 4s;
  SetupOptions options;
  options.headerTimeout = limit;
  start(options);
  std::vector<std::unique_ptr<bvtest::LoopbackConnection>> idle;
  auto opened = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; i++) {
    idle.push_back(std::make_unique<bvtest::LoopbackConnection>(port));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  for (size_t i = 16; i < idle.size(); i++) {
    EXPECT_TRUE(idle[i]->closedByServer(limit)) << "connection " << i + 1;
  }
  // Closed at once, not by the header time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - opened, limit);
  // The 16 still hold every place.
  EXPECT_EQ(loopbackRequest(port, "GET", "/").status, 0);

  for (size_t i = 0; i < 16; i++) {
    EXPECT_TRUE(idle[i]->closedByServer(3 * limit)) << "connection " << i + 1;
    // By the header time limit, not before.
    EXPECT_GE(std::chrono::steady_clock::now() - opened, limit);
  }
  LoopbackReply page = loopbackRequest(port, "GET", "/");
  EXPECT_EQ(page.status, 200) << page.error;
  EXPECT_EQ(tokenOf(page.body).size(), 26u);
  EXPECT_TRUE(running());
}

TEST_F(SetupPage, SavesTheUpdateSourceAsGiven) {
  start();
  std::string key = "MCowBQYDK2VwAyEAabcdefghijklmnopqrstuvwxyz0123456789+/=";
  LoopbackReply saved = post(form({{"csrf", token()},
                                   {"server_url", "https://Other.example"},
                                   {"update_manifest_url", "https://u.example/pc/m.json"},
                                   {"update_public_key", key}}));
  EXPECT_EQ(saved.status, 200) << saved.error << saved.body;
  expectSavedAndEnded("https://Other.example", "https://u.example/pc/m.json", key);
}

TEST_F(SetupPage, EndsWithSetupTimedOutAfterThirtyMinutesOnItsClock) {
  start();
  clock.awaitSleepers(1);
  clock.advance(30min - 1s);
  // Still serving.
  EXPECT_EQ(loopbackRequest(port, "GET", "/").status, 200);
  EXPECT_TRUE(running());
  clock.advance(1s);
  Error err = finish();
  EXPECT_EQ(err.message(), "setup timed out");
  EXPECT_EQ(bvtest::readAll(path), before);
  // The server is gone with it.
  EXPECT_EQ(loopbackRequest(port, "GET", "/").status, 0);
}

// A client that connects and sends nothing, or only part of a header,
// neither holds the others nor the end: the header time limit closes it.
TEST_F(SetupPage, SilentAndSlowClientsHoldNeitherOthersNorTheRun) {
  SetupOptions options;
  options.headerTimeout = 1s;
  start(options);
  bvtest::LoopbackConnection silent(port);
  ASSERT_TRUE(silent.connected());
  bvtest::LoopbackConnection slow(port);
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  // Another client is served meanwhile, long before the limit.
  EXPECT_EQ(loopbackRequest(port, "GET", "/").status, 200);
  EXPECT_TRUE(silent.closedByServer(10s));
  EXPECT_TRUE(slow.closedByServer(10s));

  // One more silent client while a save ends the run.
  bvtest::LoopbackConnection late(port);
  ASSERT_TRUE(late.connected());
  EXPECT_EQ(post(form({{"csrf", token()}, {"server_url", "https://a.example"}})).status, 200);
  Error err = finish();
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(late.closedByServer(10s));
}

// Two submissions at the same moment are both answered, one save after the
// other, and the file holds one of them whole.
TEST_F(SetupPage, ConcurrentSubmissionsWaitTheirTurnAndAreBothAnswered) {
  start();
  std::string csrf = token();
  std::vector<std::string> origins = {"https://one.example", "https://two.example"};
  // Both connections are made first, so the first save cannot close the
  // server before the second is in.
  bvtest::LoopbackConnection first(port), second(port);
  ASSERT_TRUE(first.connected() && second.connected());
  std::vector<std::future<LoopbackReply>> answers;
  bvtest::LoopbackConnection* connections[] = {&first, &second};
  for (size_t i = 0; i < 2; i++) {
    bvtest::LoopbackConnection* c = connections[i];
    std::string raw =
        bvtest::requestText(port, "POST", "/", form({{"csrf", csrf}, {"server_url", origins[i]}}),
                            "application/x-www-form-urlencoded");
    answers.push_back(std::async(std::launch::async, [c, raw] { return c->exchange(raw, 20s); }));
  }
  for (auto& a : answers) {
    LoopbackReply r = a.get();
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    EXPECT_EQ(r.body, kSavedPage);
  }
  Error err = finish();
  EXPECT_FALSE(err) << err.message();
  auto [after, loadErr] = loadConfig(path);
  ASSERT_FALSE(loadErr) << loadErr.message();
  EXPECT_TRUE(after.serverURL == origins[0] || after.serverURL == origins[1]) << after.serverURL;
  EXPECT_EQ(after.agentID, cfg.agentID);
}

TEST(SetupPageStart, FailsWithoutAConfiguration) {
  bvtest::TempDir dir;
  SetupOptions options;
  bool opened = false;
  options.openPage = [&opened](int) { opened = true; };
  Error err = runSetup(dir.file("config.dpapi"), options);
  EXPECT_TRUE(err);
  EXPECT_FALSE(opened);
}

TEST(SetupToken, IsFreshBase32OfTwentySixCharacters) {
  auto [a, errA] = drawSetupToken();
  auto [b, errB] = drawSetupToken();
  ASSERT_FALSE(errA || errB);
  EXPECT_EQ(a.size(), 26u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace bv
