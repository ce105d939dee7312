/*
 * Calls the schedule routes directly through serveControl, with a runner that holds the schedule
 * document and a clock that the tests move by hand. The first half stores and fetches whole
 * documents and compares the replies and the file byte for byte. The second half plays single
 * blocks, either by index from the stored document or sent in the request, and watches the
 * engine's voice queue. The agent must be built before the runner, because the runner takes its
 * settings, board and clock.
 */
#include "api/schedule_api.h"

#include <chrono>
#include <string>

#include "api/voice_fixture.h"
#include "base/fs.h"
#include "schedule/schedule.h"
#include "support/fake_clock.h"

namespace bv {
namespace {

using namespace vtest;

// Clock, agent and runner are declared in the order in which they depend on each other. Members
// are destroyed in reverse, so the runner goes first and the clock outlives the agent that was
// given its address.
class ScheduleApiTest : public VoiceAgentTest {
 protected:
  void SetUp() override {
    VoiceAgentTest::SetUp();
    // Has to be set before build, which is what makes the agent's times come from the fake clock.
    appClock = &clock;
    app = build();
    ASSERT_TRUE(app);
    runner = std::make_unique<ScheduleRunner>(app.settings(), app.board(), app.clock(),
                                              defaultScheduleDocument());
  }

  // Builds a fresh Device for each request and passes the runner as it is at that moment. After
  // runner.reset() the pointer is null, which is how a test shows an agent without a schedule
  // holder.
  Served call(const std::string& method, const std::string& target, std::string body = "") {
    auto [r, err] = http::newRequest(method, target, std::move(body));
    EXPECT_FALSE(err) << err.message();
    http::ReplyCollector rec;
    Device device{app.settings(), app.board(), app.playback(), app.clock(), runner.get()};
    serveControl(device, rec, r);
    return {rec.status(), rec.headers(), rec.body()};
  }

  // Returns the raw text, so comparisons also cover member order and escaping.
  std::string storedFile() { return fs::readFile(dataDir() + "/audio-schedule.json").value(); }

  // 2025-03-05 08:30:00 in Korea: 1741131000 seconds after 1970.
  bvtest::FakeClock clock{TimePoint(std::chrono::seconds(1741131000))};
  TestAgent app;
  std::unique_ptr<ScheduleRunner> runner;
};

constexpr const char* kRoute = "/api/v1/esp/audio-sched";

// The first of two mac values in the query is the one that is answered. The members now and tv and
// the caller's mac are part of the reply even though nothing is stored.
TEST_F(ScheduleApiTest, GetWithNothingStoredIsTheDefaultDocument) {
  Served s = call("GET", std::string(kRoute) + "?mac=x&mac=y");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.header.get("Content-Type"), "application/json");
  EXPECT_EQ(s.body, R"({"blocks":[],"broadcast_gap_seconds":0,"daily_dates":[],"enable":false,)"
                    R"("exclude_rules":[],"excluded_dates":[],"mac":"x","now":1741131000,)"
                    R"("skip_runs":[],"tv":1})"
                    "\n");
}

// The posted members come back in byte order, with the unknown ones kept at each depth: custom at
// the top, extra inside an item. The count of 2 is the number of blocks, not of items. The
// caller's mac is echoed but stored empty, and each GET fills in its own.
TEST_F(ScheduleApiTest, PostThenGetKeepsUnknownMembersAndStoresMacEmpty) {
  std::string body =
      R"({"mac":"AA:BB","enable":true,"custom":{"k":[1,null]},"blocks":[{"name":"<morning>",)"
      R"("start_hour":8,"start_min":30,"items":[{"type":"TTS","tts_track":5,"extra":1.5}]},)"
      R"({"items":[{"type":"chime"}]}]})";
  Served post = call("POST", kRoute, body);
  EXPECT_EQ(post.status, 200) << post.body;
  EXPECT_EQ(post.body, R"({"count":2,"mac":"AA:BB","status":"ok"})"
                       "\n");
  std::string stored =
      R"({"blocks":[{"items":[{"extra":1.5,"tts_track":5,"type":"TTS"}],"name":"\u003cmorning\u003e",)"
      R"("start_hour":8,"start_min":30},{"items":[{"type":"chime"}]}],"custom":{"k":[1,null]},)"
      R"("enable":true,"mac":""})";
  // The file has no line break at its end, while the HTTP replies do.
  EXPECT_EQ(storedFile(), stored);
  // Five seconds on, now must read 1741131005, which shows that it is worked out for each GET and
  // not kept with the document.
  clock.advance(std::chrono::seconds(5));
  Served get = call("GET", std::string(kRoute) + "?mac=x");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body,
            R"({"blocks":[{"items":[{"extra":1.5,"tts_track":5,"type":"TTS"}],)"
            R"("name":"\u003cmorning\u003e","start_hour":8,"start_min":30},)"
            R"({"items":[{"type":"chime"}]}],"custom":{"k":[1,null]},"enable":true,"mac":"x",)"
            R"("now":1741131005,"tv":1})"
            "\n");
  // GET changes nothing that is held.
  EXPECT_EQ(json::encode(runner->document()), stored);
}

// The first row has a good block before the bad one. The whole document is refused, and the
// message counts from zero, so blocks[1] is the second block.
TEST_F(ScheduleApiTest, PostRefusals) {
  ASSERT_EQ(call("POST", kRoute, R"({"blocks":[{"name":"kept"}]})").status, 200);
  std::string kept = storedFile();
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"blocks":[{"items":[{"type":"tts","track":1}]},{"items":[{"type":"tts","track":0}]}]})",
       400, "blocks[1].items[0]: TTS track must be 1..100\n"},
      {R"({"enable":true})", 400, "blocks must be an array\n"},
      {R"({"blocks":{}})", 400, "blocks must be an array\n"},
      {"null", 400, "blocks must be an array\n"},
      {"[]", 400, "invalid JSON\n"},
      {"{", 400, "invalid JSON\n"},
      {"", 400, "invalid JSON\n"},
      {R"({"blocks":[]} x)", 400, "invalid JSON\n"},
      {std::string(kScheduleBodyLimit + 1, ' '), 413, "request body too large\n"},
  };
  for (const auto& c : cases) {
    Served s = call("POST", kRoute, c.body);
    // Cut to 80 characters, because one of the bodies is longer than the size limit.
    EXPECT_EQ(s.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(s.body, c.reply) << c.body.substr(0, 80);
    // The file still holds the block named kept, so a refusal neither replaces nor empties it.
    EXPECT_EQ(storedFile(), kept);
  }
  // Exactly the limit is read: an empty schedule padded with spaces.
  std::string empty = R"({"blocks":[]})";
  // Spaces after the document are allowed and count towards the limit. With one byte more the
  // answer would be 413, as in the last row above.
  Served atLimit =
      call("POST", kRoute, empty + std::string(kScheduleBodyLimit - empty.size(), ' '));
  EXPECT_EQ(atLimit.status, 200);
  EXPECT_EQ(atLimit.body, R"({"count":0,"mac":"","status":"ok"})"
                          "\n");
  EXPECT_EQ(storedFile(), R"({"blocks":[],"mac":""})");
}

// A wrong method is answered with the allowed ones in the Allow header. Without a runner even a
// valid GET gives 503, so the route exists but cannot serve.
TEST_F(ScheduleApiTest, OtherMethodsAndNoHolder) {
  Served s = call("DELETE", kRoute);
  EXPECT_EQ(s.status, 405);
  EXPECT_EQ(s.header.get("Allow"), "GET, POST");
  runner.reset();
  Served none = call("GET", kRoute);
  EXPECT_EQ(none.status, 503);
}

// ---------------------------------------------------------------- run routes

constexpr const char* kRun = "/api/v1/esp/audio-sched/run";
constexpr const char* kRunTemp = "/api/v1/esp/audio-sched/run-temp";

// Puts tracks 1 to 3 on the disk. Other numbers within the valid range, such as 9, pass validation
// and then fail for want of a file.
class ScheduleBlockRouteTest : public ScheduleApiTest {
 protected:
  void SetUp() override {
    ScheduleApiTest::SetUp();
    for (int n : {1, 2, 3}) {
      ASSERT_FALSE(fs::mkdirAll(tracksDir()));
      ASSERT_FALSE(fs::copyFileSynced(audioFixture("tone-440-1s.mp3"), trackFile(n)));
    }
  }
  // Counts the waiting items and the one that plays, so the total does not depend on whether an
  // item has already moved from the queue to the player.
  size_t voiceItems() {
    auto c = app.audio().counters();
    return c.queued + (app.audio().VoiceInfo().active ? 1 : 0);
  }
};

TEST_F(ScheduleBlockRouteTest, StoredBlockPlaysByIndex) {
  // The store may hold blocks that no longer validate (written by an older
  // agent): the run checks the one block.
  ASSERT_FALSE(fs::writeFile(
      dataDir() + "/audio-schedule.json",
      R"({"blocks":[{"items":[{"type":0,"track":1}]},{"items":[{"type":0,"track":9}]},{"items":[{"type":0,"track":3}]},)"
      R"({"items":[{"type":2}]},"not a block"]})"));
  // The runner keeps its document in memory, so a file written behind its back has no effect until
  // it is loaded.
  ASSERT_FALSE(runner->load());
  // The expected reply is a prefix, because the message for an absent track goes on with a path
  // that depends on the test folder. An index sent as the string "2" is accepted and answered as a
  // number. The error for index 3 says blocks[0], since the chosen block is checked as a document
  // of its own.
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"index":"2","mac":"m1"})", 200,
       R"({"index":2,"mac":"m1","status":"ok"})"
       "\n"},
      {R"({"index":5})", 400, "index is outside configured schedule blocks\n"},
      {R"({"index":-1})", 400, "index is outside configured schedule blocks\n"},
      {R"({"index":0.5})", 400, "index is outside configured schedule blocks\n"},
      {R"({})", 400, "index is outside configured schedule blocks\n"},
      {R"({"index":3})", 400,
       "blocks[0].items[0]: physical control item type 2 is not supported on PC agents\n"},
      {R"({"index":1})", 400, "broadcast audio file unavailable: stat "},
      {R"([1])", 400, "invalid JSON\n"},
      {R"({"index":)", 400, "invalid JSON\n"},
      {"null", 400, "invalid JSON\n"},
  };
  for (const auto& c : cases) {
    Served s = call("POST", kRun, c.body);
    EXPECT_EQ(s.status, c.status) << c.body;
    EXPECT_EQ(s.body.substr(0, c.reply.size()), c.reply) << c.body;
  }
  // Only the first case queued anything: block 2, behind nothing.
  EXPECT_EQ(app.audio().VoiceInfo().track, 3);
  EXPECT_EQ(voiceItems(), 1u);
  // A stored element that is not an object runs as an empty block.
  Served empty = call("POST", kRun, R"({"index":4,"mac":5})");
  EXPECT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, R"({"index":4,"mac":"","status":"ok"})"
                        "\n");

  EXPECT_EQ(call("GET", kRun).status, 405);
  EXPECT_EQ(call("POST", "/api/v1/esp/audio-sched/other", "{}").status, 404);
  ASSERT_FALSE(app.settings().setActive(false));
  // Block 0 is playable, so the 409 comes from the inactive agent and not from the block.
  Served off = call("POST", kRun, R"({"index":0})");
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(off.body, "PC agent inactive; playback requests are disabled\n");
}

// Only the boolean true asks for queueing; the string "true" and the number 1 count as not asked.
// The rows for bad blocks do set it, so that the busy voice cannot hide the reply they are after.
TEST_F(ScheduleBlockRouteTest, SentBlockIsRefusedWhileVoiceIsBusyUnlessAskedToQueue) {
  Served first = call("POST", kRunTemp, R"({"block":{"items":[{"type":0,"track":1}],"gap_ds":1}})");
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"mac":"","status":"ok"})"
                        "\n");
  ASSERT_EQ(voiceItems(), 1u);
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"block":{"items":[{"type":0,"track":2}]}})", 409,
       "DEVICE_BUSY: voice broadcast is already active\n"},
      {R"({"block":{"items":[{"type":0,"track":2}]},"queue_if_busy":"true"})", 409,
       "DEVICE_BUSY: voice broadcast is already active\n"},
      {R"({"block":{"items":[{"type":0,"track":2}]},"queue_if_busy":1})", 409,
       "DEVICE_BUSY: voice broadcast is already active\n"},
      {R"({"block":5,"queue_if_busy":true})", 400, "block is required\n"},
      {R"({"queue_if_busy":true})", 400, "block is required\n"},
      {R"({"block":{"items":[{"type":0,"track":0}]},"queue_if_busy":true})", 400,
       "blocks[0].items[0]: TTS track must be 1..100\n"},
      {R"({"block":{"after_play":9},"queue_if_busy":true})", 400,
       "unsupported after_play mode 9\n"},
  };
  for (const auto& c : cases) {
    Served s = call("POST", kRunTemp, c.body);
    EXPECT_EQ(s.status, c.status) << c.body;
    EXPECT_EQ(s.body, c.reply) << c.body;
    // The count stays at the one item from the first request, so a refused block leaves nothing in
    // the queue.
    EXPECT_EQ(voiceItems(), 1u) << c.body;
  }
  Served queued =
      call("POST", kRunTemp,
           R"({"block":{"items":[{"type":0,"track":2}]},"queue_if_busy":true,"mac":"m"})");
  EXPECT_EQ(queued.status, 200) << queued.body;
  EXPECT_EQ(queued.body, R"({"mac":"m","status":"ok"})"
                         "\n");
  // Behind the voice that plays.
  EXPECT_EQ(voiceItems(), 2u);
  // Still track 1: the new block waits its turn and does not cut off the voice that plays.
  EXPECT_EQ(app.audio().VoiceInfo().track, 1);
}

}  // namespace
}  // namespace bv
