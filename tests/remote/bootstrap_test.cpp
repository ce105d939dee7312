// Enrolment against the TLS test server (real TLS on 127.0.0.1).
#include "remote/bootstrap.h"

#include <atomic>
#include <thread>

#include "base/json.h"
#include "core/ensure_config.h"
#include "gtest/gtest.h"
#include "remote/hostname.h"
#include "remote/http_client.h"
#include "support/agent_parts.h"
#include "support/fake_clock.h"
#include "support/tempdir.h"
#include "support/tls_server.h"

namespace bv {
namespace {

using namespace std::chrono_literals;

// Upper-case letters and digits in three groups of four after "PC-" are the accepted form; the
// table below shows the same number refused in lower case, and a number one group short refused
// too.
constexpr const char* kNumber = "PC-AB12-CD34-EF56";

// Fixture for one enrolment step. Each test gets its own server, directory and configuration; it
// changes cfg or the file, opens the parts with build(), sets the server's answer and runs the
// step. Order matters: build() hands cfg over as it is at that moment, so changes to cfg must come
// before it, while the answer handlers capture cfg by reference and read it when a request
// arrives.
class Enrolment : public ::testing::Test {
 protected:
  // The server's origin goes into the configuration and its CA into the client, so a plain
  // bootstrapOnce reaches the test server and accepts its certificate.
  void SetUp() override {
    path = dir.file("config.dpapi");
    auto [c, err] = ensureConfig(path, server.origin());
    ASSERT_FALSE(err) << err.message();
    cfg = c;
    client.rootsPem = server.caPem();
  }

  // The parts, with the gate standing in for the playback.
  bvtest::AgentParts build() {
    auto [app, err] = bvtest::openAgentParts(path, "1.0.25", cfg);
    // An EXPECT, because the fatal ASSERT macros work only in functions returning void. After a
    // failure the caller gets whatever was opened, without a gate.
    EXPECT_FALSE(err) << err.message();
    // The gate is held by address, so the parts must not outlive the fixture. Keeping them as
    // locals of the test body ensures that.
    if (app) app.settings().attachPlayback(&gate);
    // The move is needed: app is a structured binding, which a return statement would otherwise
    // copy.
    return std::move(app);
  }

  // Builds the reply by joining text, with no escaping, so the arguments must not contain quotes
  // or backslashes. The members "extra" and "more" go along in every reply, so the successful
  // cases also show that unknown members are tolerated.
  std::string answer(bool success, const std::string& agentID, const std::string& number,
                     bool registered) {
    return std::string(R"({"success":)") + (success ? "true" : "false") +
           R"(,"data":{"agent_id":")" + agentID + R"(","device_number":")" + number +
           R"(","registered":)" + (registered ? "true" : "false") + R"(,"extra":1},"more":[]})";
  }

  bvtest::TlsTestServer server;
  bvtest::TempDir dir;
  std::string path;
  Config cfg;
  HttpClient client;
  // What the playback is told: its output opens, and the gate follows the
  // active switch.
  struct Gate : SettingsListener {
    void volumesChanged(int64_t, int64_t, int64_t) override {}
    void noiseVolumeChanged(NoiseLayer, int64_t) override {}
    // An empty Error means success, so switching to active is not held up by the output.
    Error openOutput() override { return Error(); }
    void activeChanged(bool active) override { enabled = active; }
    bool enabled = false;
  } gate;
};

// Each row runs one exchange from a given saved number and checks the error, the number on disk
// and in memory, the status text and whether activation is ready.
TEST_F(Enrolment, AnswersAsATable) {
  // The one server text the table expects to see repeated in the error message. Any other 409 body
  // yields the bare status.
  const std::string known = "기존 PC 식별정보를 변경할 수 없습니다";
  // The padded rows sit on the reading limits. 1 << 20 spaces put "{}" at offset 1,048,576, just
  // past the first MiB, so nothing but blanks is parsed. 4096 spaces likewise push the error
  // object out of the part searched for a known text. The 2 << 20 spaces after a complete reply do
  // no harm.
  struct Case {
    std::string name;
    std::string savedNumber;
    bvtest::HttpAnswer reply;
    std::string wantErr;  // "" success
    // Expected both in the file and in memory. In the failing rows it equals savedNumber, since a
    // refused reply must not change what was stored.
    std::string wantNumber;
    std::string wantStatus;
  } cases[] = {
      {"registered",
       "",
       {200, {}, answer(true, cfg.agentID, kNumber, true), false},
       "",
       kNumber,
       "registered; waiting for server activation"},
      {"unregistered",
       "",
       {200, {}, answer(true, cfg.agentID, kNumber, false), false},
       "",
       kNumber,
       "unregistered; audio inactive"},
      {"same number again",
       kNumber,
       {200, {}, answer(true, cfg.agentID, kNumber, true), false},
       "",
       kNumber,
       "registered; waiting for server activation"},
      {"only the first value counts",
       "",
       {200,
        {},
        answer(true, cfg.agentID, kNumber, true) + " trailing" + std::string(2 << 20, ' '),
        false},
       "",
       kNumber,
       "registered; waiting for server activation"},
      {"success false",
       "",
       {200, {}, answer(false, cfg.agentID, kNumber, true), false},
       "PC bootstrap response does not match the saved identity",
       "",
       "bootstrap error; retrying"},
      {"lower-case number",
       "",
       {200, {}, answer(true, cfg.agentID, "pc-ab12-cd34-ef56", true), false},
       "PC bootstrap response does not match the saved identity",
       "",
       "bootstrap error; retrying"},
      {"foreign number form",
       "",
       {200, {}, answer(true, cfg.agentID, "PC-AB12-CD34", true), false},
       "PC bootstrap response does not match the saved identity",
       "",
       "bootstrap error; retrying"},
      {"foreign agent",
       "",
       {200, {}, answer(true, std::string(64, 'a'), kNumber, true), false},
       "PC bootstrap response does not match the saved identity",
       "",
       "bootstrap error; retrying"},
      {"saved number differs",
       "PC-ZZZZ-0000-1111",
       {200, {}, answer(true, cfg.agentID, kNumber, true), false},
       "PC bootstrap response does not match the saved identity",
       "PC-ZZZZ-0000-1111",
       "bootstrap error; retrying"},
      {"not JSON",
       "",
       {200, {}, "<html>", false},
       "invalid PC bootstrap response",
       "",
       "bootstrap error; retrying"},
      {"wrong member type",
       "",
       {200, {}, R"({"success":"yes"})", false},
       "invalid PC bootstrap response",
       "",
       "bootstrap error; retrying"},
      {"value beyond the first MiB",
       "",
       {200, {}, std::string(1 << 20, ' ') + "{}", false},
       "invalid PC bootstrap response",
       "",
       "bootstrap error; retrying"},
      {"409 known text",
       "",
       {409, {}, R"({"error":")" + known + R"("})", false},
       "PC bootstrap HTTP status 409 (" + known + ")",
       "",
       "bootstrap error; retrying"},
      {"409 unknown text",
       "",
       {409, {}, R"({"error":"something else"})", false},
       "PC bootstrap HTTP status 409",
       "",
       "bootstrap error; retrying"},
      {"409 without JSON",
       "",
       {409, {}, "conflict", false},
       "PC bootstrap HTTP status 409",
       "",
       "bootstrap error; retrying"},
      {"error text beyond 4096 bytes",
       "",
       {409, {}, std::string(4096, ' ') + R"({"error":")" + known + R"("})", false},
       "PC bootstrap HTTP status 409",
       "",
       "bootstrap error; retrying"},
      {"redirect",
       "",
       {302, {{"Location", server.origin() + "/elsewhere"}}, "", false},
       "PC bootstrap HTTP status 302",
       "",
       "bootstrap error; retrying"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config start = cfg;
    start.deviceNumber = c.savedNumber;
    ASSERT_FALSE(saveConfig(path, start));
    // Keeps cfg equal to the file just written, because build() passes cfg along with the path.
    // The agent ID stays the same, so the replies already built into the table still match.
    cfg = start;
    // New parts for each row; readiness left over from a successful row would break the check in
    // the failing ones.
    auto app = build();
    std::atomic<int> hits{0};
    std::atomic<int> elsewhere{0};
    // The handler refers to locals of this pass, so it has to be set anew before each request.
    server.onHttp([&](const bvtest::HttpExchange& ex) {
      // The redirect target offers a perfectly good reply. A client that followed it would enrol
      // successfully, and both the counter and the expected error would show it.
      if (ex.target == "/elsewhere") {
        elsewhere++;
        return bvtest::HttpAnswer{200, {}, answer(true, cfg.agentID, kNumber, true), false};
      }
      hits++;
      return c.reply;
    });
    Error err = bootstrapOnce(app.settings(), app.requests(), Context(), client);
    // One call makes one request, even on failure; repeating is left to the caller.
    EXPECT_EQ(hits.load(), 1);
    EXPECT_EQ(elsewhere.load(), 0) << "a redirect was followed";
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.message();
      // Ready for the unregistered row as well: it tells that enrolment has been settled, not that
      // audio may play.
      EXPECT_TRUE(app.requests().activation().ready());
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.wantErr);
      EXPECT_FALSE(app.requests().activation().ready());
    }
    EXPECT_EQ(app.settings().bootstrapStatus(), c.wantStatus);
    EXPECT_EQ(loadConfig(path).value().deviceNumber, c.wantNumber);
    EXPECT_EQ(app.settings().config().deviceNumber, c.wantNumber);
    // The token is the enrolment secret and must not turn up in texts that are shown or reported.
    EXPECT_EQ(err.message().find(cfg.token), std::string::npos);
    EXPECT_EQ(app.board().status().toJSON().find(cfg.token), std::string::npos);
  }
}

// Compares the body as one string, which pins the order of the members as well as their values.
// The agent ID travels as installation_id and the token as secret.
TEST_F(Enrolment, TheRequestCarriesTheIdentityInOrder) {
  auto app = build();
  server.onHttp([&](const bvtest::HttpExchange&) {
    return bvtest::HttpAnswer{200, {}, answer(true, cfg.agentID, kNumber, true), false};
  });
  ASSERT_FALSE(bootstrapOnce(app.settings(), app.requests(), Context(), client));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/pc/bootstrap");
  EXPECT_EQ(seen[0].header.at("content-type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"installation_id":")" + cfg.agentID + R"(","name":")" +
                              hostName().value() + R"(","secret":")" + cfg.token + R"("})");
}

TEST_F(Enrolment, TransportFailuresAreConnectionErrors) {
  auto app = build();
  // The test CA is unknown to the platform's trust.
  Error err = bootstrapOnce(app.settings(), app.requests(), Context(), HttpClient{});
  ASSERT_TRUE(err);
  // rfind with position 0 matches at the very start or not at all, so this is a prefix test.
  EXPECT_EQ(err.message().rfind("PC bootstrap connection failed: ", 0), 0u) << err.message();
  // The handshake fails before any HTTP is sent, so the secret never left the client.
  EXPECT_TRUE(server.requests().empty());

  // Nothing listens on the port.
  Config closed = cfg;
  closed.serverURL = "https://127.0.0.1:1";
  auto [r, refused] = requestBootstrap(Context(), client, "host", closed);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.message().rfind("PC bootstrap connection failed: ", 0), 0u);
  // A text, not a bare error number.
  EXPECT_EQ(refused.message().find("Windows error"), std::string::npos) << refused.message();
  // Still the status from the first call. requestBootstrap is given no settings and so cannot
  // change it.
  EXPECT_EQ(app.settings().bootstrapStatus(), "bootstrap error; retrying");
}

// Runs the fifteen seconds on a fake clock. The request blocks on its own thread while this one
// moves the time.
TEST_F(Enrolment, AServerThatNeverAnswersTimesOutAfterFifteenSeconds) {
  server.onHttp([](const bvtest::HttpExchange&) { return bvtest::HttpAnswer{0, {}, "", true}; });
  bvtest::FakeClock clock(TimePoint{} + 1000h);
  Result<BootstrapResult> got;
  // Tells this thread whether the call has returned. The result itself is not atomic and is read
  // only after the join.
  std::atomic<bool> done{false};
  std::thread t([&] {
    got = requestBootstrap(Context(), client, "host", cfg, clock);
    done = true;
  });
  clock.awaitSleepers(1);  // the exchange's deadline
  // Waits up to 500 x 10 ms of real time for the request to arrive, so that the time-out strikes
  // while the answer is outstanding and not during connecting.
  for (int i = 0; i < 500 && server.requests().empty(); i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.requests().size(), 1u);
  clock.advance(14s);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done.load()) << "gave up before fifteen seconds";
  // 14 s + 1 s reaches the limit exactly.
  clock.advance(1s);
  t.join();
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.message().rfind("PC bootstrap connection failed: ", 0), 0u);
  // The prefix is wrapped around the cause, which must remain recognisable as an exceeded
  // deadline.
  EXPECT_TRUE(is(got.err, errDeadlineExceeded())) << got.err.message();
}

TEST_F(Enrolment, AnInvalidIdentityIsNeverSent) {
  // One defect per pass: a token one character short, an agent ID with a letter that is no hex
  // digit, and a token with an upper-case digit. The unary plus turns the lambdas into function
  // pointers, giving the list a single element type.
  for (auto mutate :
       {+[](Config& c) { c.token = c.token.substr(1); }, +[](Config& c) { c.agentID[0] = 'G'; },
        +[](Config& c) { c.token[5] = 'A'; }}) {
    Config bad = cfg;
    mutate(bad);
    auto [r, err] = requestBootstrap(Context(), client, "host", bad);
    EXPECT_EQ(err.message(), "invalid pending PC identity");
  }
  Config plain = cfg;
  plain.serverURL = "http://localhost";
  EXPECT_EQ(requestBootstrap(Context(), client, "host", plain).err.message(),
            "enter an HTTPS server origin");
  // Covers all four calls: the checks come before anything is sent.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Enrolment, UnregisteredDeactivatesBeforeTheNumberIsSaved) {
  // The same number the server will send, so the reply passes the identity check and the step gets
  // as far as deactivating.
  cfg.deviceNumber = kNumber;
  ASSERT_FALSE(saveConfig(path, cfg));
  auto app = build();
  ASSERT_FALSE(app.settings().setActive(true));
  server.onHttp([&](const bvtest::HttpExchange&) {
    return bvtest::HttpAnswer{200, {}, answer(true, cfg.agentID, kNumber, false), false};
  });
  // With a store that refuses every save, the deactivation still silences
  // the agent and its failure ends the step before the number is saved.
  std::string good = bvtest::readAll(path);
  bvtest::writeAll(path, "not a configuration");
  Error err = bootstrapOnce(app.settings(), app.requests(), Context(), client);
  ASSERT_TRUE(err);
  EXPECT_FALSE(app.settings().isActive());
  EXPECT_FALSE(gate.enabled);
  // That status would mean the step had gone on to save the number after the deactivation failed.
  EXPECT_NE(app.settings().bootstrapStatus(), "retrying: could not save PC device number");

  // With a working store it is saved inactive, with its number.
  bvtest::writeAll(path, good);
  // Starts over from the restored file, as the first half left the old parts inactive.
  app = build();
  ASSERT_FALSE(app.settings().setActive(true));
  ASSERT_FALSE(bootstrapOnce(app.settings(), app.requests(), Context(), client));
  EXPECT_FALSE(app.settings().isActive());
  EXPECT_FALSE(loadConfig(path).value().active);
  EXPECT_EQ(app.settings().bootstrapStatus(), "unregistered; audio inactive");
}

TEST_F(Enrolment, AFailedSaveIsRetried) {
  auto app = build();
  server.onHttp([&](const bvtest::HttpExchange&) {
    return bvtest::HttpAnswer{200, {}, answer(true, cfg.agentID, kNumber, true), false};
  });
  // Spoiled after build(), so that opening succeeds and it is the save that fails.
  bvtest::writeAll(path, "not a configuration");
  Error err = bootstrapOnce(app.settings(), app.requests(), Context(), client);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("save PC device number: ", 0), 0u) << err.message();
  EXPECT_EQ(app.settings().bootstrapStatus(), "retrying: could not save PC device number");
  // The number is not kept in memory either, so memory and file agree and a later attempt starts
  // from the same state.
  EXPECT_EQ(app.settings().config().deviceNumber, "");
  EXPECT_FALSE(app.requests().activation().ready());
}

TEST_F(Enrolment, LegacyConfigurationsAreReadyWithoutARequest) {
  // Must be set before build(), which passes cfg on to the parts.
  cfg.standalone = false;
  auto app = build();
  EXPECT_FALSE(bootstrapOnce(app.settings(), app.requests(), Context(), client));
  EXPECT_TRUE(app.requests().activation().ready());
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace bv
