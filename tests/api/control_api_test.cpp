/*
 * Checks the device API from its route table down to the helpers that read bodies, parse query
 * numbers and write replies. kRoutes is a handwritten copy of the table: one test compares the two
 * entry by entry, and others walk it to probe methods and body limits. Most requests run through
 * the whole dispatch, so the order of the checks shows in which refusal wins. The agent is
 * switched off unless a test builds it active, and the helpers are called directly on requests
 * made in memory.
 */
#include "api/control_api.h"

#include <chrono>
#include <set>
#include <thread>

#include "api/broadcast_api.h"
#include "api/instant_api.h"
#include "api/mp3_api.h"
#include "api/pc_api.h"
#include "api/request.h"
#include "api/schedule_api.h"
#include "api/sd_api.h"
#include "api/voice_fixture.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "support/fake_clock.h"
#include "update/update_check.h"

namespace bv {
namespace {

using vtest::Served;

// The build() here hides the one of the base class, so a test that needs an active agent has to
// call VoiceAgentTest::build(true) by its full name.
class ControlTest : public vtest::VoiceAgentTest {
 protected:
  // An agent that is switched off, as the first start leaves it.
  TestAgent build() { return VoiceAgentTest::build(false); }
};

// Meant for targets that parse: a failure is reported, but the request is returned all the same.
// The std::move is needed because a structured binding is not moved implicitly on return and the
// request owns its body.
http::Request makeRequest(const std::string& method, const std::string& target,
                          std::string body = "") {
  auto [r, err] = http::newRequest(method, target, std::move(body));
  EXPECT_FALSE(err) << target << ": " << err.message();
  return std::move(r);
}

// The text goes in unescaped, so it must not contain quotes, backslashes or other characters that
// JSON would escape.
std::string refusal(const std::string& text) {
  return R"({"code":"UNSUPPORTED_FEATURE","error":")" + text + "\"}\n";
}

// The device API as the server knows it: route, method, handler, and the
// body limit the handler reads with (-1 none, 0 the handler's own).
struct RouteCase {
  // The path without its leading /api/v1/, which the tests put in front.
  const char* route;
  const char* method;
  DeviceHandler handler;
  // A positive value also enters the route into the exact-limit test, which skips 0 and -1. 16384
  // is 16 KiB and 4194304 is 4 MiB.
  int64_t limit;
};

// The order counts: entries are compared with controlRoutes() index by index, and the methods of a
// shared path appear in Allow in this order. A new route has to be added at the same position in
// both.
const RouteCase kRoutes[] = {
    {"mp3/send", "POST", handleMP3Send, 0},
    {"mp3/play-track", "POST", handleMP3Play, 16384},
    {"mp3/track", "DELETE", handleMP3Track, -1},
    {"mp3/stop", "POST", handleVoiceStop, 16384},
    {"mp3/pause", "POST", handleVoicePause, 16384},
    {"mp3/resume", "POST", handleVoiceResume, 16384},
    {"mp3/status", "GET", handleMP3Status, -1},
    {"mp3/volume", "POST", handleMP3Volume, 16384},
    {"mp3/instant", "GET", handleMP3InstantGet, -1},
    // Over its 4 MiB limit it answers 413 (instant_api_test.cpp).
    {"mp3/instant", "POST", handleMP3InstantPost, 0},
    {"esp/mp3-tracks", "GET", handleMP3Tracks, -1},
    {"esp/mp3-track-name", "POST", handleMP3TrackName, 16384},
    {"esp/audio-sched", "GET", handleScheduleGet, -1},
    {"esp/audio-sched", "POST", handleSchedulePost, -1},
    {"esp/audio-sched/run", "POST", handleScheduleRun, 4194304},
    {"esp/audio-sched/run-temp", "POST", handleScheduleRunTemp, 4194304},
    {"broadcast/stop", "POST", handleBroadcastStop, 4194304},
    {"broadcast/stop-current", "POST", handleBroadcastCurrentStop, 4194304},
    {"broadcast/emergency", "POST", handleBroadcastEmergency, 16384},
    // Over its limit it answers as for a body without a block.
    {"broadcast/evacuation", "POST", handleBroadcastEvacuation, 0},
    {"pc/status", "GET", handlePCStatus, -1},
    {"pc/volume", "POST", handlePCVolume, 16384},
    {"pc/active", "POST", handleActive, 16384},
    {"pc/update-settings", "POST", handleWindow, 16384},
    {"pc/update-now", "POST", handleUpdateNow, -1},
    {"sd/play", "POST", handleSDPlay, 16384},
    {"sd/stop", "POST", handleMusicStop, 16384},
    {"sd/pause", "POST", handleMusicPause, 16384},
    {"sd/next", "POST", handleMusicNext, 16384},
    {"sd/prev", "POST", handleMusicPrev, 16384},
    {"sd/seek", "POST", handleSDSeek, 16384},
    {"sd/files", "GET", handleSDFiles, -1},
    {"sd/index", "GET", handleSDIndex, -1},
    {"sd/status", "GET", handleSDStatus, -1},
    {"sd/autoplay", "POST", handleSDAutoplay, 16384},
    {"sd/auto-play", "POST", handleSDAutoplay, 16384},
    {"sd/wn/volume", "POST", handleWnVolume, 16384},
    {"sd/wn2/play", "POST", handleWN2Play, 16384},
    {"sd/wn2/stop", "POST", handleWN2Stop, 16384},
    {"sd/wn2/status", "GET", handleWN2Status, -1},
    {"sd/wn2/volume", "POST", handleWN2Volume, 16384},
};

// The methods a route takes, as the server is told them in Allow.
std::string allowedMethods(std::string_view route) {
  // Joins the methods of all entries with this path: "mp3/instant" gives "GET, POST", "mp3/track"
  // gives "DELETE". A path that is not in the table gives an empty string.
  std::string allow;
  for (const RouteCase& c : kRoutes) {
    if (c.route != route) continue;
    if (!allow.empty()) allow += ", ";
    allow += c.method;
  }
  return allow;
}

TEST(ControlRoutes, TableBindsEveryRouteToItsHandlerAndMethods) {
  auto table = controlRoutes();
  // Has to be fatal, because the loop uses the table's index on kRoutes and would run past its end
  // if the table were longer.
  ASSERT_EQ(table.size(), std::size(kRoutes));
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (size_t i = 0; i < table.size(); i++) {
    const RouteCase& want = kRoutes[i];
    const Route& got = table[i];
    EXPECT_EQ(got.path, want.route);
    EXPECT_EQ(got.method, want.method) << want.route;
    EXPECT_EQ(got.handler, want.handler) << want.route;
    // insert() reports false for a pair it already holds. The pair is what must be unique, since a
    // path may appear again with another method.
    EXPECT_TRUE(seen.insert({got.path, got.method}).second)
        << "twice: " << got.method << " " << got.path;
  }
}

TEST_F(ControlTest, EveryRouteChecksItsMethodsBeforeAnythingElse) {
  auto app = build();
  for (const RouteCase& c : kRoutes) {
    std::string target = std::string("/api/v1/") + c.route;
    const std::string methods = allowedMethods(c.route);
    // A method no route accepts.
    Served s = serve(app, "PUT", target);
    EXPECT_EQ(s.status, 405) << c.route;
    EXPECT_EQ(s.header.get("Allow"), methods) << c.route;
    EXPECT_EQ(s.body, "Method Not Allowed\n") << c.route;
    EXPECT_EQ(s.header.get("X-Content-Type-Options"), "nosniff") << c.route;
    // The accepted method passes the method check.
    Served ok = serve(app, c.method, target);
    // The request has no body, so the handler may well refuse it. Only 405 or 404 would suggest
    // that it never got there.
    EXPECT_NE(ok.status, 405) << c.method << " " << c.route;
    EXPECT_NE(ok.status, 404) << c.method << " " << c.route;
  }
}

// A path that takes two methods is told both, in the table's order, and
// each method reaches its own handler.
TEST_F(ControlTest, APathWithTwoMethodsAllowsBoth) {
  auto app = build();
  for (const char* route : {"mp3/instant", "esp/audio-sched"}) {
    // Methods are case-sensitive here, so "get" and "post" are as foreign to the route as PUT.
    for (const char* method : {"PUT", "DELETE", "PATCH", "get", "post"}) {
      Served s = serve(app, method, std::string("/api/v1/") + route);
      EXPECT_EQ(s.status, 405) << method << " " << route;
      EXPECT_EQ(s.header.get("Allow"), "GET, POST") << method << " " << route;
    }
  }
  // No schedule holder: GET and POST reach the schedule's handlers alike.
  EXPECT_EQ(serve(app, "GET", "/api/v1/esp/audio-sched").status, 503);
  // The same 503 as for GET, so the missing schedule is noticed whatever the body holds.
  EXPECT_EQ(serve(app, "POST", "/api/v1/esp/audio-sched", "{}").status, 503);
  EXPECT_EQ(serve(app, "GET", "/api/v1/mp3/instant").body, "{\"version\":2}\n");
  // The agent is off: the POST handler refuses the broadcast.
  EXPECT_EQ(serve(app, "POST", "/api/v1/mp3/instant", "{}").status, 409);
}

TEST_F(ControlTest, BodyReadingRoutesReadExactlyTheirLimit) {
  // The agent must be active: a handler that refuses a switched-off agent before reading the body
  // would answer both sizes alike.
  auto app = VoiceAgentTest::build(true);
  for (const RouteCase& c : kRoutes) {
    // Routes with a positive limit all take POST, which is why the method below is fixed.
    if (c.limit <= 0) continue;
    std::string target = std::string("/api/v1/") + c.route;
    // A JSON object with the members the handlers look for, padded with
    // spaces: of exactly the limit it is read and acted on; one byte more
    // and the handler turns it away before looking at it.
    std::string json = R"({"mac":"m","track":1,"track_no":1,"name":"n","level":5,"active":true,)"
                       R"("tts_vol":1,"mp3_vol":1,"duck_vol":1,"start_minute":1,"end_minute":2,)"
                       R"("filename":"x.mp3","folder":"","position":0})";
    // The padding fills the body up to exactly the limit, and one space more in the next request
    // goes over it. The JSON must stay shorter than the smallest limit, or the unsigned
    // subtraction wraps around. One agent serves all routes in turn, so "active":true also keeps
    // pc/active from switching it off for the routes that follow.
    Served atLimit = serve(app, "POST", target, json + std::string(c.limit - json.size(), ' '));
    Served over = serve(app, "POST", target, json + std::string(c.limit + 1 - json.size(), ' '));
    EXPECT_EQ(over.status, 400) << c.route;
    // Compares the replies and not the statuses, because a body at the limit may also get 400, for
    // a reason found in its content.
    EXPECT_NE(atLimit.body, over.body) << c.route << " answers alike at and over its limit";
  }
}

// pc/update-now answers from the update source, the update status and
// whether the agent's run has begun; it never waits for the check.
TEST_F(ControlTest, UpdateNowAnswersBeforeStartingACheck) {
  auto app = build();
  UpdateOptions o;
  o.executablePath = [this]() -> Result<std::string> { return {dir.file("agent"), Error()}; };
  // A launch always fails, so the test can never start a real updater process.
  o.launch = [](const UpdateLaunch&) { return Error::make("no updater here"); };
  Updater updater(
      UpdaterParts{app.settings(), app.board(), app.gate(), app.run(), app.playback(), app.clock()},
      o);
  // Builds the Device by hand because the handler needs the updater in it. The Device is new for
  // each call, but the updater and the agent are shared, so state carries over from one call to
  // the next. The body is not JSON and has no effect on the answers.
  auto post = [&](const char* method = "POST") {
    auto [r, err] = http::newRequest(method, "/api/v1/pc/update-now", "ignored");
    EXPECT_FALSE(err);
    http::ReplyCollector rec;
    Device device{app.settings(), app.board(), app.playback(), app.clock(), nullptr, &updater};
    serveControl(device, rec, r);
    return Served{rec.status(), rec.headers(), rec.body()};
  };
  // Neither an update source nor a run exists yet. The answer names the source, so that is checked
  // first.
  Served s = post();
  EXPECT_EQ(s.status, 409);
  EXPECT_EQ(s.body, "PC 업데이트 설정이 없습니다. 최신 설치 프로그램으로 한 번 재설치하세요.\n");
  EXPECT_EQ(post("GET").status, 405);

  // A source on a closed port: the check fails later, on its own thread.
  app.gate().setBuiltinUpdateSource(
      {std::string(bvtest::kClosedServer) + "/manifest.json", base64Encode(std::string(32, 'k'))});
  // With a source set, the next obstacle is that the agent's run has not begun.
  s = post();
  EXPECT_EQ(s.status, 503);
  EXPECT_EQ(s.body, "PC 프로그램이 아직 시작 중입니다.\n");

  // Begins the run that the handler waits for; cancel ends it at the end of the test.
  auto [run, cancel] = app.run().beginRun(Context());
  s = post();
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.header.get("Content-Type"), "application/json");
  EXPECT_EQ(s.body, R"({"status":"accepted","version":"1.0.25"})"
                    "\n");

  // The check fails at the closed port; then an installing agent refuses.
  for (int i = 0; i < 1000 && app.board().currentUpdateStatus() != "error"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // rfind() from position 0 can match only at the start, so 0 means that the message begins with
  // "updater: ". The wait above gives up after 1000 rounds of 10 ms, about ten seconds, and a
  // check that has not failed by then fails the test here.
  EXPECT_EQ(app.board().status().error.rfind("updater: ", 0), 0u) << app.board().status().error;
  // Sets the state by hand, as no real install can run here. Source and run are both in place, so
  // the 409 comes from the status alone.
  app.board().setUpdateStatus("installing");
  s = post();
  EXPECT_EQ(s.status, 409);
  EXPECT_EQ(s.body, "PC 업데이트를 이미 설치하는 중입니다.\n");
  cancel();
}

TEST_F(ControlTest, PCStatusIsTheAgentStatus) {
  // The status is built twice, once for the reply and once for the comparison, and the test's own
  // clock keeps real time from making the two differ. It is declared before the agent and so
  // outlives it.
  bvtest::FakeClock clock(TimePoint{} + std::chrono::hours(500000));
  appClock = &clock;
  auto app = build();
  Served s = serve(app, "GET", "/api/v1/pc/status?mac=aa");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.header.get("Content-Type"), "application/json");
  EXPECT_EQ(s.body, app.board().status().toJSON() + "\n");
  EXPECT_EQ(serve(app, "POST", "/api/v1/pc/status").header.get("Allow"), "GET");
}

TEST_F(ControlTest, RefusalsIgnoreTheMethodAndTheBody) {
  auto app = build();
  std::vector<std::pair<std::string_view, std::string_view>> cases;
  for (const RefusedRoute& r : refusedRoutes()) cases.emplace_back(r.path, r.text);
  // Pins the number of refused paths, so that one added to the table brings its author to the list
  // of answers below.
  ASSERT_EQ(cases.size(), 6u);
  const std::string wn =
      "WhiteNoise conversion/status requires ESP firmware and is unavailable on a PC agent";
  const std::string entry =
      "entry announcement configuration and playback are ESP-only and are never executed by the "
      "PC agent";
  const std::string intercom = "intercom is ESP-only and is not supported on a PC agent";
  const std::pair<const char*, std::string> want[] = {
      {"sd/wn/status", wn},
      {"sd/wn/cancel", wn},
      {"sd/wn/convert", wn},
      {"esp/audio-config",
       "PC output routing masks are not supported; configure Windows output device instead"},
      {"esp/entry-config", entry},
      {"esp/entry-config/run", entry},
      {"intercom/", intercom},
      {"intercom/call", intercom},
      {"intercom/a/b/c", intercom},
  };
  // Six fixed paths and three below intercom/, which is refused at any depth.
  for (const auto& [route, text] : want) {
    // Every method gets the same 501 with a body that is not JSON, so neither is looked at: no 405
    // and no 400.
    for (std::string m : {"GET", "POST", "DELETE", "PATCH"}) {
      Served s = serve(app, m, std::string("/api/v1/") + route, "not json");
      EXPECT_EQ(s.status, 501) << m << " " << route;
      EXPECT_EQ(s.header.get("Content-Type"), "application/json") << route;
      EXPECT_EQ(s.body, refusal(text)) << m << " " << route;
    }
  }
}

TEST_F(ControlTest, UnknownPathsAreNotFound) {
  auto app = build();
  // Two texts tell the cases apart: a path below /api/v1/ that no route matches, and one outside
  // that prefix, to which "/api/v1" without its final slash belongs. Paths are matched exactly, so
  // upper case or an added slash finds no route. "/api/v1/intercom" lacks the slash that would
  // make it a refused path.
  struct Case {
    const char* target;
    const char* body;
  } cases[] = {
      {"/api/v1/intercom", "unsupported PC agent endpoint\n"},
      {"/api/v1/sd/play/", "unsupported PC agent endpoint\n"},
      {"/api/v1/SD/PLAY", "unsupported PC agent endpoint\n"},
      {"/api/v1/pc/status/", "unsupported PC agent endpoint\n"},
      {"/api/v1/pc", "unsupported PC agent endpoint\n"},
      {"/api/v1/", "unsupported PC agent endpoint\n"},
      {"/api/v1/esp/audio-config/x", "unsupported PC agent endpoint\n"},
      {"/api/v1/sd/wn", "unsupported PC agent endpoint\n"},
      {"/api/v2/pc/status", "route not found\n"},
      {"/api/v1", "route not found\n"},
      {"/", "route not found\n"},
  };
  for (const auto& c : cases) {
    Served s = serve(app, "GET", c.target);
    EXPECT_EQ(s.status, 404) << c.target;
    EXPECT_EQ(s.body, c.body) << c.target;
    EXPECT_EQ(s.header.get("Content-Type"), "text/plain; charset=utf-8") << c.target;
    EXPECT_EQ(s.header.get("X-Content-Type-Options"), "nosniff") << c.target;
  }
}

// A request whose decoded path or query is not UTF-8 text is answered 400
// before any handler sees it (on Windows such a name used to reach a
// conversion that ended the agent), and the agent goes on serving.
TEST_F(ControlTest, PathsAndQueriesThatAreNotUtf8AreRefused) {
  auto app = build();
  const std::string refused = "request path and query must be UTF-8 text\n";
  ASSERT_EQ(serve(app, "GET", "/api/v1/pc/status").status, 200);
  // The bad bytes are percent-encoded, so the targets themselves are plain ASCII and the trouble
  // appears only after decoding.
  const char* targets[] = {
      "/api/v1/sd/files?folder=%FF%FE",
      "/api/v1/sd/files?folder=Music%2F%FF",
      "/api/v1/sd/files?folder=%C0%AF",                 // an overlong "/"
      "/api/v1/sd/files?folder=%ED%A0%80",              // a UTF-16 surrogate, encoded
      "/api/v1/sd/files?folder=%F4%90%80%80",           // above U+10FFFF
      "/api/v1/sd/files?folder=%EC%95",                 // cut short
      "/api/v1/sd/files?folder=Music&%FF=1",            // in a key
      "/api/v1/sd/files?folder=Music&page=1&page=%FE",  // in a later value
      "/api/v1/sd/%FF",                                 // in the path
      "/api/v1/mp3/track?track=1&mac=%80",
      "/api/v2/%FF",
  };
  for (const char* target : targets) {
    // Most of these pairs would otherwise end in 404 or 405. The uniform 400 shows that the text
    // check comes before both the route and the method.
    for (const char* method : {"GET", "POST", "DELETE"}) {
      Served s = serve(app, method, target, "{}");
      EXPECT_EQ(s.status, 400) << method << " " << target;
      EXPECT_EQ(s.body, refused) << method << " " << target;
    }
  }
  // UTF-8 text goes through to the handler (here: no such folder).
  Served korean = serve(app, "GET", "/api/v1/sd/files?folder=%EC%95%88%EB%82%B4");
  // The escapes are two complete three-byte characters. This 404 is the handler's own, for a
  // folder that does not exist.
  EXPECT_EQ(korean.status, 404) << korean.body;
  EXPECT_EQ(serve(app, "GET", "/api/v1/pc/status").status, 200);
}

TEST(ControlRoutes, AliasesReachTheSameHandler) {
  // Returns the handler of the first entry with this path, or null when there is none.
  auto find = [](std::string_view route) {
    for (const Route& r : controlRoutes()) {
      if (r.path == route) return r.handler;
    }
    return DeviceHandler(nullptr);
  };
  EXPECT_EQ(find("sd/auto-play"), find("sd/autoplay"));
  // Without this the comparison above would also hold if both names were missing, as two null
  // handlers are equal.
  EXPECT_NE(find("sd/autoplay"), nullptr);
}

// A body that fails after some bytes and remembers whether it was closed.
class FailingBody : public http::BodyReader {
 public:
  // The flag belongs to the caller because the request owns the body; it has to outlive the
  // request.
  explicit FailingBody(bool* closed) : closed_(closed) {}
  // The first call delivers one byte, '{', and each later call fails, so the reader meets the
  // error with part of the body already in hand.
  Result<size_t> read(char* buf, size_t n) override {
    if (sent_) return {0, Error::make("connection reset")};
    sent_ = true;
    buf[0] = '{';
    return {n > 0 ? 1u : 0u, Error()};
  }
  void close() override { *closed_ = true; }

 private:
  bool* closed_;
  bool sent_ = false;
};

TEST(ReadSmallBody, LimitsAndClosesOnEveryWayOut) {
  struct Case {
    // Each limit is tried at its exact size and one byte above, where 16384 passes and 16385
    // fails. A limit of 0 refuses even a single byte.
    size_t size, limit;
    bool ok;
  } cases[] = {
      {16384, 16384, true},     {16385, 16384, false},     {0, 16384, true},
      {4194304, 4194304, true}, {4194305, 4194304, false}, {1, 0, false},
  };
  for (const auto& c : cases) {
    http::Request r = makeRequest("POST", "/api/v1/x", std::string(c.size, 'a'));
    // A request made from a string carries a BytesBody, which makes the cast valid. The pointer
    // stays good as long as r keeps its body.
    auto* body = static_cast<http::BytesBody*>(r.body.get());
    auto [bytes, err] = readSmallBody(r, c.limit);
    if (c.ok) {
      EXPECT_FALSE(err) << c.size;
      EXPECT_EQ(bytes.size(), c.size);
    } else {
      ASSERT_TRUE(err) << c.size;
      EXPECT_EQ(err.message(), "request body too large");
    }
    // Checked for accepted and refused sizes alike: a body that is too large must be closed as
    // well.
    EXPECT_TRUE(body->closed()) << c.size;
  }
  bool closed = false;
  http::Request r = makeRequest("POST", "/api/v1/x");
  r.body = std::make_unique<FailingBody>(&closed);
  // The limit of 100 is far above the single byte delivered, so the error can only come from the
  // reader.
  auto [bytes, err] = readSmallBody(r, 100);
  EXPECT_EQ(err.message(), "connection reset");
  EXPECT_TRUE(closed);
}

TEST(ReadJSON, KeepsNumberTextIgnoresWhatFollowsAndReportsDecoderErrors) {
  struct Case {
    const char* body;
    const char* wantEncoded;  // nullptr: an error
    const char* wantError;
  } cases[] = {
      {R"({"id": 12345678901234567890123, "f": 1.50, "x": {"y": 1e3}})",
       R"({"f":1.50,"id":12345678901234567890123,"x":{"y":1e3}})", nullptr},
      {R"({"a":1} trailing garbage)", R"({"a":1})", nullptr},
      {R"([1, 2] {)", "[1,2]", nullptr},
      {"", nullptr, "EOF"},
      {"   ", nullptr, "EOF"},
      {R"({"a":)", nullptr, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    http::Request r = makeRequest("POST", "/api/v1/x", c.body);
    // Decoding ends with the first complete value, so what follows it is ignored. Encoding again
    // sorts the keys but leaves numbers as they were sent: 1.50 keeps its zero, and the 23-digit
    // id loses nothing.
    auto [v, err] = readJSON(r, kSmallBodyLimit);
    if (c.wantEncoded) {
      ASSERT_FALSE(err) << c.body << ": " << err.message();
      EXPECT_EQ(json::encode(v), c.wantEncoded);
    } else {
      ASSERT_TRUE(err) << c.body;
      EXPECT_EQ(err.message(), c.wantError) << c.body;
    }
  }
  // One byte over 16384, and all of it spaces. Within the limit blanks give "EOF", so the size is
  // judged before the content.
  http::Request big = makeRequest("POST", "/api/v1/x", std::string(16385, ' '));
  EXPECT_EQ(readJSON(big, kSmallBodyLimit).err.message(), "request body too large");
}

TEST(ReadJSON, RecordsAndStringBodies) {
  auto record = [](const std::string& body) {
    http::Request r = makeRequest("POST", "/api/v1/x", body);
    return readJSONRecord(r, kSmallBodyLimit);
  };
  // A null body counts as an object here, whereas stringBody() below refuses it.
  EXPECT_TRUE(record("null").value().isObject());
  // The number is kept as its source text and not converted on reading.
  EXPECT_EQ(record(R"({"track":7,"extra":[1]})").value().find("track")->asNumber().text, "7");
  EXPECT_EQ(record("[1]").err.message(), "json: the request must be an object, not an array");

  auto body = [](const std::string& b) {
    http::Request r = makeRequest("POST", "/api/v1/x", b);
    return stringBody(r, kSmallBodyLimit);
  };
  EXPECT_EQ(body("null").err.message(), "JSON object required");
  auto empty = body("{}");
  EXPECT_FALSE(empty.err);
  // An empty object is a valid body without members; only values that are not objects are refused.
  EXPECT_TRUE(empty.value().empty());
  EXPECT_TRUE(body("\"text\"").err);
  EXPECT_TRUE(body("[]").err);
  auto filled = body(R"({"b":2,"a":"x"})");
  ASSERT_FALSE(filled.err);
  EXPECT_EQ(filled.value().size(), 2u);
}

TEST(Replies, JSONAndPlainTextForms) {
  http::ReplyCollector j;
  json::Object o;
  o["z"] = json::Value::string("<b>&</b>");
  o["a"] = json::Value::integer(1);
  writeJSON(j, 202, json::Value::object(o));
  EXPECT_EQ(j.status(), 202);
  EXPECT_EQ(j.headers().get("Content-Type"), "application/json");
  EXPECT_EQ(j.body(), "{\"a\":1,\"z\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"}\n");

  http::ReplyCollector e;
  // A length left over from an earlier reply would not fit the error text, so writeError() has to
  // remove it.
  e.header().set("Content-Length", "99");
  writeError(e, 409, "PC agent inactive; playback requests are disabled");
  EXPECT_EQ(e.status(), 409);
  EXPECT_EQ(e.headers().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(e.headers().get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(e.headers().has("Content-Length"));
  EXPECT_EQ(e.body(), "PC agent inactive; playback requests are disabled\n");

  http::ReplyCollector none;
  EXPECT_EQ(none.status(), 200);
  // The first byte fixes the status at its default of 200, so a handler must set another status
  // before it writes.
  none.write("x");
  none.writeHeader(500);  // too late: the status is sent with the first byte
  EXPECT_EQ(none.status(), 200);
}

TEST_F(ControlTest, MethodsAreComparedExactly) {
  auto app = build();
  struct Case {
    const char* method;
    const char* route;    // a route that takes one method
    const char* allowed;  // that method
    bool ok;
  } cases[] = {{"POST", "mp3/volume", "POST", true},
               {"post", "mp3/volume", "POST", false},
               {"GET", "mp3/volume", "POST", false},
               {"DELETE", "mp3/track", "DELETE", true}};
  for (const auto& c : cases) {
    // Sent without a body, so an accepted method may still be refused for its content; only the
    // method check matters here.
    Served s = serve(app, c.method, std::string("/api/v1/") + c.route);
    if (!c.ok) {
      EXPECT_EQ(s.status, 405) << c.method;
      EXPECT_EQ(s.header.get("Allow"), c.allowed);
      EXPECT_EQ(s.body, "Method Not Allowed\n");
    } else {
      EXPECT_NE(s.status, 405) << c.method;
      // Allow belongs to the 405 answer and must not appear on others.
      EXPECT_FALSE(s.header.has("Allow")) << c.method;
    }
  }
}

TEST(IntQuery, ParsesSignedDecimalsOrGivesTheDefault) {
  struct Case {
    const char* target;
    int64_t want;
  } cases[] = {
      {"/api/v1/x?n=abc", 9},
      {"/api/v1/x?n=", 9},
      {"/api/v1/x", 9},
      {"/api/v1/x?m=3", 9},
      {"/api/v1/x?n=-3", -3},
      {"/api/v1/x?n=%2B7", 7},
      {"/api/v1/x?n=+7", 9},  // in a query a '+' stands for a space
      {"/api/v1/x?n=12&n=13", 12},
      {"/api/v1/x?n=1.5", 9},
      {"/api/v1/x?n=%2B8", 8},
      {"/api/v1/x?n=9223372036854775808", 9},
      {"/api/v1/x?n=0x10", 9},
      {"/api/v1/x?n= 4", 9},
  };
  // The default of 9 marks each case that does not count as a number. 9223372036854775808 is one
  // more than int64_t can hold and gives the default, not the nearest value. Of two n parameters
  // the first one counts.
  for (const auto& c : cases) {
    auto [r, err] = http::newRequest("GET", c.target, "");
    // Only the last target may fail to parse, so any other one that does is reported here and not
    // silently skipped.
    if (err) {  // a space cannot be part of a request target
      EXPECT_STREQ(c.target, "/api/v1/x?n= 4");
      continue;
    }
    EXPECT_EQ(intQuery(r, "n", 9), c.want) << c.target;
  }
}

}  // namespace
}  // namespace bv
