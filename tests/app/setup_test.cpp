// The setup page served for real on 127.0.0.1: requests from a real TCP
// client, the configuration saved in a temporary folder, the time-out on a
// clock the test moves. No browser is started: the page's opener is the
// test's own.
#include <future>

#include "app/setup_fixture.h"

namespace bv {
namespace {

TEST_F(SetupPage, ServesTheFormWithTheConfigurationsValuesEscaped) {
  start();
  LoopbackReply page = loopbackRequest(port, "GET", "/any/path?x=1");
  ASSERT_EQ(page.status, 200) << page.error;
  EXPECT_EQ(page.header["content-type"], "text/html; charset=utf-8");
  const std::string& html = page.body;
  for (const std::string& part : std::vector<std::string>{
           "<title>BELLVANE PC setup</title>",
           "<meta name=\"viewport\"",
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
}

// Refused submissions change nothing and leave the page usable; then a good
// one ends setup mode.
TEST_F(SetupPage, RefusesBadSubmissionsAndSavesAGoodOne) {
  start();
  std::string csrf = token();
  ASSERT_EQ(csrf.size(), 26u);
  std::string offByOne = csrf;
  offByOne.back() = offByOne.back() == 'A' ? 'B' : 'A';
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
  for (const Case& c : cases) {
    LoopbackReply r = loopbackRequest(port, c.method, "/", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.error;
    EXPECT_EQ(r.body, c.answer) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(r.header["content-type"], "text/plain; charset=utf-8") << c.name;
    }
    EXPECT_EQ(bvtest::readAll(path), before) << c.name << ": the file changed";
  }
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
