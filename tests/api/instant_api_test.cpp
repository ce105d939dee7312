// The mp3/instant route on a real agent: real MP3 files as tracks, chimes and
// request files, the mixed PCM pulled from a capturing output (idle time is
// pulled frames, never a sleep).
#include "api/instant_api.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "api/voice_fixture.h"
#include "audio/decode.h"
#include "base/crypto.h"
#include "base/json.h"
#include "schedule/block_play.h"
#include "schedule/schedule.h"

namespace bv {
namespace {

using namespace vtest;
using namespace std::chrono_literals;

// Frames in one second of output. Gaps and waits below are multiples of it: gap_ds counts tenths
// of a second, so gap_ds 1 is kSecond / 10 = 4410 frames.
constexpr int64_t kSecond = 44100;

std::string fixtureBytes(const std::string& name) {
  return bvtest::readAll(audioFixture(name));
}

// The decoded frames of a fixture, as the agent decodes it.
int64_t framesOf(const std::string& name) {
  // The length is measured by decoding rather than taken from the fixture's name, because MP3
  // encoder padding makes the clip differ from its nominal seconds. A failed decode is recorded as
  // a test failure and counts as 0 frames.
  auto [clip, err] = decodeAudio(audioFixture(name));
  EXPECT_FALSE(err) << name << ": " << err.message();
  return clip ? static_cast<int64_t>(clip->samples.size()) : 0;
}

// A request body: the members given as JSON text, then the files.
std::string body(const std::string& members, const std::vector<std::string>& files) {
  // The members are pasted in unescaped, so a case can pass a wrong type, a missing member or a
  // number too large. They must not be empty, or the object would begin with a comma.
  std::string out = "{" + members + R"(,"files":[)";
  for (size_t i = 0; i < files.size(); i++) {
    if (i > 0) out += ",";
    // Appended piece by piece: GCC 12 at -O3 takes "\"" + a temporary for
    // an overlapping copy (-Wrestrict).
    out += '"';
    out += base64Encode(files[i]);
    out += '"';
  }
  return out + "]}";
}

// Silence here means that every sample is exactly zero, which holds for generated gaps. A decoded
// silent MP3 carries slight noise and needs a tolerance instead, as in
// MusicIsSilentWhileTheBlockSounds.
bool silent(const std::vector<int16_t>& pcm) {
  return peak(pcm) == 0;
}

// Requests go straight to serveControl without a socket, and playback advances only when a test
// pulls frames from the output. So after a post the voice state stands still and can be checked
// before any frame has sounded.
class InstantTest : public VoiceAgentTest {
 protected:
  // The framing tracks 3, 4 and 5 of the agent, each the given fixture.
  void writeTracks(const std::string& fixture) {
    // One fixture for all three makes a block's length simple to compute: opening, one file of the
    // same fixture and closing are 3 n frames plus the gaps. A repeated call also puts back a
    // track that a test has removed.
    for (int n : {3, 4, 5}) bvtest::writeAll(trackFile(n), fixtureBytes(fixture));
  }
  void writeChime(const std::string& name, const std::string& fixture) {
    bvtest::writeAll(dir.file("data/media/Chime/" + name), fixtureBytes(fixture));
  }

  // Without a schedule the device has no broadcast gap, so the block starts with no lead-in. Tests
  // that need one pass their own runner, which must outlive the call.
  Served post(TestAgent& app, const std::string& text, ScheduleRunner* schedule = nullptr) {
    auto [r, err] = http::newRequest("POST", "/api/v1/mp3/instant", text);
    EXPECT_FALSE(err) << err.message();
    http::ReplyCollector rec;
    Device device{app.settings(), app.board(), app.playback(), app.clock(), schedule};
    serveControl(device, rec, r);
    return {rec.status(), rec.headers(), rec.body()};
  }

  // Pulls in output-period chunks until voice is idle; the frames pulled.
  int64_t pullUntilVoiceIdle(TestAgent& app, int64_t limit = 60 * kSecond) {
    int64_t pulled = 0;
    // The limit keeps a voice that never ends from hanging the test; the expectation below then
    // reports it. The result is a multiple of 441, so the real end may lie up to one chunk
    // earlier.
    while (app.audio().VoicePlaying() && pulled < limit) {
      output.pull(441);
      pulled += 441;
    }
    EXPECT_FALSE(app.audio().VoicePlaying()) << "voice still playing after " << pulled;
    return pulled;
  }

  // The mac is inserted without JSON escaping, so only plain names fit. The newline belongs to the
  // reply and is compared too.
  static std::string queued(const std::string& mac) {
    return R"({"mac":")" + mac +
           R"(","status":"queued","version":2})"
           "\n";
  }
};

TEST_F(InstantTest, GetTellsTheVersionOtherMethodsAreRefused) {
  auto app = build();
  Served get = serve(app, "GET", "/api/v1/mp3/instant");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "{\"version\":2}\n");
  // A 405 must also name the allowed methods in its Allow header, as HTTP requires.
  for (const char* method : {"PUT", "DELETE"}) {
    Served s = serve(app, method, "/api/v1/mp3/instant");
    EXPECT_EQ(s.status, 405) << method;
    EXPECT_EQ(s.header.get("Allow"), "GET, POST") << method;
  }
}

// All cases run against one agent, so a refused body that left a job or a reserved place behind
// would show up in a later case or in the good request at the end.
TEST_F(InstantTest, HostileAndInvalidBodiesAreRefusedAndQueueNothing) {
  auto app = build();
  writeTracks("welcome-44100-stereo.mp3");
  const std::string mp3 = fixtureBytes("welcome-44100-stereo.mp3");
  // A valid set of members that cases extend with one bad thing at a time, so that the expected
  // message can come from that alone.
  const std::string ok = R"("mac":"m1","times":1,"gap_ds":0)";
  const std::string one = body(ok, {mp3});
  // Each "AA==" is valid base64 for a single byte, so the request has nothing wrong but the number
  // of its files and must get the count message.
  std::string tenThousand = "{" + ok + R"(,"files":[)";
  for (int i = 0; i < 10000; i++) tenThousand += i ? ",\"AA==\"" : "\"AA==\"";
  tenThousand += "]}";
  const std::string json = "invalid instant JSON: ";
  // The absolute path of an existing track, in JSON with forward slashes.
  std::string slashTrack3 = trackFile(3);
  // A backslash would start an escape inside the JSON string and fail as bad JSON before the chime
  // path was ever looked at.
  for (char& ch : slashTrack3) {
    if (ch == '\\') ch = '/';
  }
  // Five files, two chimes, opening and closing make 9 items, one more than a block holds.
  const std::string items = "compiled block exceeds 8 items (body, chimes, opening and closing)";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string reply;  // exact, or a prefix when it ends in "…"
  } cases[] = {
      {"unknown member", body(ok + R"(,"priority":true)", {mp3}), 400,
       json + "json: unknown member \"priority\" of the request"},
      {"two objects", one + "{}", 400, "exactly one JSON object is required"},
      {"two empty objects", "{}{}", 400, "exactly one JSON object is required"},
      {"a value after", one + " 1", 400, "exactly one JSON object is required"},
      {"garbage after", one + " x", 400, "exactly one JSON object is required"},
      {"not an object", "[1]", 400, json + "json: the request must be an object, not an array"},
      {"not JSON", "{\"mac\":", 400, json + "…"},
      {"empty body", "", 400, json + "…"},
      {"null", "null", 400, "mac is required"},
      {"times beyond int64", body(R"("mac":"m","times":99999999999999999999,"gap_ds":0)", {mp3}),
       400, json + "…"},
      {"times a fraction", body(R"("mac":"m","times":1.5,"gap_ds":0)", {mp3}), 400, json + "…"},
      {"times as text", body(R"("mac":"m","times":"1","gap_ds":0)", {mp3}), 400, json + "…"},
      {"times 0", body(R"("mac":"m","times":0,"gap_ds":0)", {mp3}), 400, "times must be 1..5"},
      {"times 6", body(R"("mac":"m","times":6,"gap_ds":0)", {mp3}), 400, "times must be 1..5"},
      {"blank mac", body(R"("mac":" \t","times":1,"gap_ds":0)", {mp3}), 400, "mac is required"},
      {"gap_ds missing", body(R"("mac":"m","times":1)", {mp3}), 400, "gap_ds must be 0..100"},
      {"gap_ds null", body(R"("mac":"m","times":1,"gap_ds":null)", {mp3}), 400,
       "gap_ds must be 0..100"},
      {"gap_ds 101", body(R"("mac":"m","times":1,"gap_ds":101)", {mp3}), 400,
       "gap_ds must be 0..100"},
      {"gap_ds -1", body(R"("mac":"m","times":1,"gap_ds":-1)", {mp3}), 400,
       "gap_ds must be 0..100"},
      {"chime of 96 bytes", body(ok + R"(,"start_chime":")" + std::string(96, 'a') + "\"", {mp3}),
       400, "chime name must be at most 95 UTF-8 bytes and contain no NUL"},
      {"chime with NUL", body(ok + R"(,"end_chime":"a\u0000.mp3")", {mp3}), 400,
       "chime name must be at most 95 UTF-8 bytes and contain no NUL"},
      {"no files", "{" + ok + R"(,"files":[]})", 400, "files must contain 1..8 base64 MP3 files"},
      {"10,000 files", tenThousand, 400, "files must contain 1..8 base64 MP3 files"},
      {"empty file", "{" + ok + R"(,"files":[""]})", 400, "each MP3 file must be 1..500 KiB"},
      {"file of 512,001 bytes", body(ok, {std::string(512001, 'x')}), 400,
       "each MP3 file must be 1..500 KiB"},
      {"bad base64", "{" + ok + R"(,"files":["@@@@"]})", 400, json + "…"},
      {"base64 in a number", "{" + ok + R"(,"files":[5]})", 400, json + "…"},
      {"five files and both chimes",
       body(ok + R"(,"start_chime":"a.mp3","end_chime":"b.mp3")", {mp3, mp3, mp3, mp3, mp3}), 400,
       items},
      {"start chime climbing out", body(ok + R"(,"start_chime":"../x.mp3")", {mp3}), 400,
       "start_chime: invalid instant chime path"},
      {"end chime climbing to a track",
       body(ok + R"(,"end_chime":"../../tracks/track3.mp3")", {mp3}), 400,
       "end_chime: invalid instant chime path"},
      {"chime on a drive", body(ok + R"(,"start_chime":"C:/Windows/win.ini")", {mp3}), 400,
       "start_chime: invalid instant chime path"},
      {"chime on a share", body(ok + R"(,"end_chime":"//server/share/x.mp3")", {mp3}), 400,
       "end_chime: invalid instant chime path"},
      // A rooted name stays inside the chime folder: an existing file of
      // that absolute path is not what plays.
      {"rooted chime", body(ok + R"(,"start_chime":")" + slashTrack3 + "\"", {mp3}), 400,
       "start_chime: …"},
      {"missing chime", body(ok + R"(,"start_chime":"none.mp3")", {mp3}), 400, "start_chime: …"},
      {"not MP3 data", body(ok, {"hello, world"}), 400, "files[0]: …"},
      {"body over 4 MiB", std::string(kInstantBodyLimit + 1, ' '), 413, "request body too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served s = post(app, c.body);
    EXPECT_EQ(s.status, c.status);
    // The ellipsis marks replies whose tail comes from a parser, the decoder or the system and is
    // not pinned down. It takes several bytes in UTF-8, so its own size is cut off rather than one
    // character.
    if (c.reply.ends_with("…")) {
      std::string prefix = c.reply.substr(0, c.reply.size() - std::string("…").size());
      // The extra 1 stands for the closing newline: the body must hold at least one character of
      // detail after the prefix, not the prefix alone.
      EXPECT_TRUE(s.body.starts_with(prefix) && s.body.size() > prefix.size() + 1) << s.body;
    } else {
      EXPECT_EQ(s.body, c.reply + "\n");
    }
    // Checked after every case, since a status of 400 or 413 alone would not show that nothing was
    // queued.
    EXPECT_FALSE(app.audio().VoicePlaying());
  }
  // The agent still takes a good request afterwards, up to the limit.
  EXPECT_EQ(post(app, one + std::string(kInstantBodyLimit - one.size(), ' ')).status, 202);
}

// The opening and closing tracks count as two items. Six files give 6 + 2 = 8 and pass; four files
// with both chimes give 4 + 2 + 2 = 8 and pass; five with both chimes, or six with one chime, give
// 9 and fail.
TEST_F(InstantTest, TheBlockHoldsAtMostEightDistinctItems) {
  auto app = build();
  writeTracks("welcome-44100-stereo.mp3");
  writeChime("a.mp3", "welcome-44100-stereo.mp3");
  writeChime("b.mp3", "welcome-44100-stereo.mp3");
  const std::string mp3 = fixtureBytes("welcome-44100-stereo.mp3");
  struct Case {
    size_t files;
    const char* chimes;
    int status;
  } cases[] = {
      {6, "", 202},
      {4, R"(,"start_chime":"a.mp3","end_chime":"b.mp3")", 202},
      {5, R"(,"start_chime":"a.mp3","end_chime":"b.mp3")", 400},
      {6, R"(,"end_chime":"b.mp3")", 400},
      // Repetitions and separators do not count.
      {6, R"(,"times":5)", 202},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.files) + c.chimes);
    std::string members = R"("mac":"m","gap_ds":1)" + std::string(c.chimes);
    // Added only when the case brings no times of its own, so that the member does not appear
    // twice in the object.
    if (members.find("times") == std::string::npos) members += R"(,"times":1)";
    Served s = post(app, body(members, std::vector<std::string>(c.files, mp3)));
    EXPECT_EQ(s.status, c.status) << s.body;
    EXPECT_EQ(app.audio().VoicePlaying(), c.status == 202);
    // Clears the accepted block so that the next case starts idle; otherwise a refused case would
    // still find the voice playing.
    app.audio().StopVoiceAll();
  }
}

// The block's frames: the tracks and the file are one fixture of n frames.
TEST_F(InstantTest, GapsBetweenItemsAndNothingAfterTheBlock) {
  auto app = build();
  writeTracks("tone-440-1s.mp3");
  const int64_t n = framesOf("tone-440-1s.mp3");
  struct Case {
    const char* gap;
    // The expected silence between two items. With gap_ds 0 the default of three seconds applies,
    // 132300 frames; gap_ds 25 is 2.5 s, 110250 frames.
    int64_t gapFrames;
  } cases[] = {{R"("gap_ds":0)", 3 * kSecond}, {R"("gap_ds":25)", 5 * kSecond / 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap);
    Served s = post(app, body(R"("mac":"m","times":1,)" + std::string(c.gap),
                              {fixtureBytes("tone-440-1s.mp3")}));
    ASSERT_EQ(s.status, 202) << s.body;
    EXPECT_EQ(s.body, queued("m"));
    // Opening, gap, file, gap, closing: the gaps are silent and the voice
    // ends with the closing's last frame.
    EXPECT_FALSE(silent(output.pull(n)));
    // The pulls follow the block's layout exactly, n frames or one gap at a time. If an item ran
    // over into the gap, its samples would break the exact silence expected here.
    EXPECT_TRUE(silent(output.pull(c.gapFrames)));
    EXPECT_FALSE(silent(output.pull(n)));
    EXPECT_TRUE(silent(output.pull(c.gapFrames)));
    EXPECT_FALSE(silent(output.pull(n)));
    // The voice still counts as playing once its last frame has been handed out. The end is
    // noticed by the next pull, which is why a single further frame is enough to turn it idle.
    EXPECT_TRUE(app.audio().VoicePlaying());
    output.pull(1);
    EXPECT_FALSE(app.audio().VoicePlaying());
    // No wait may be left over from the block, or the next clip would be delayed by it.
    EXPECT_EQ(app.audio().counters().gapFrames, 0);
    // No gap after the block: a track queued now sounds at once.
    bvtest::writeAll(trackFile(1), fixtureBytes("tone-440-1s.mp3"));
    ASSERT_FALSE(app.audio().enqueueClip(trackFile(1), 0s));
    // The first 441 frames, 10 ms, must already carry the tone.
    EXPECT_GT(peak(output.pull(441)), 1000);
    app.audio().StopVoiceAll();
  }
}

TEST_F(InstantTest, TheSeparatorTrackIsNeededOnlyForRepetitions) {
  auto app = build();
  writeTracks("welcome-44100-stereo.mp3");
  // Track 4 sounds only between two passes of the files, so a single pass must be accepted without
  // it while two passes must name it as missing.
  fs::removeFile(trackFile(4));
  const std::string one = fixtureBytes("welcome-44100-stereo.mp3");
  EXPECT_EQ(post(app, body(R"("mac":"m","times":1,"gap_ds":1)", {one})).status, 202);
  app.audio().StopVoiceAll();
  Served twice = post(app, body(R"("mac":"m","times":2,"gap_ds":1)", {one}));
  EXPECT_EQ(twice.status, 400);
  EXPECT_TRUE(twice.body.starts_with("required special track4: ")) << twice.body;
  EXPECT_FALSE(app.audio().VoicePlaying());
  for (int n : {3, 5}) {
    // Restores whatever was removed before, track 4 on the first pass and track 3 on the second,
    // so that just one track is missing for each request.
    writeTracks("welcome-44100-stereo.mp3");
    fs::removeFile(trackFile(n));
    Served s = post(app, body(R"("mac":"m","times":1,"gap_ds":1)", {one}));
    EXPECT_EQ(s.status, 400);
    EXPECT_TRUE(s.body.starts_with("required special track" + std::to_string(n) + ": ")) << s.body;
  }
}

TEST_F(InstantTest, FortySecondsFitOneJobTwiceDoNot) {
  auto app = build();
  writeTracks("welcome-44100-stereo.mp3");
  const std::string forty = fixtureBytes("tone-440-40s-8000-mono.mp3");
  // About 27 MiB once decoded (40 s and the encoder's padding): within one
  // job's 32 MiB beside the two tracks, but not twice.
  EXPECT_EQ(post(app, body(R"("mac":"m","times":1,"gap_ds":0)", {forty})).status, 202);
  app.audio().StopVoiceAll();
  // Two copies would need about 54 MiB. The first still fits, so the error names the second by its
  // zero-based index, and the whole request is dropped rather than played in part.
  Served twice = post(app, body(R"("mac":"m","times":1,"gap_ds":0)", {forty, forty}));
  EXPECT_EQ(twice.status, 413);
  EXPECT_EQ(twice.body, "files[1]: " + errInstantTooLarge().message() + "\n");
  EXPECT_FALSE(app.audio().VoicePlaying());
}

TEST_F(InstantTest, TheNinthJobIsRefusedUntilOneHasPlayed) {
  auto app = build();
  writeTracks("welcome-44100-stereo.mp3");
  const std::string one =
      body(R"("mac":"m","times":1,"gap_ds":1)", {fixtureBytes("welcome-44100-stereo.mp3")});
  // Nothing has been pulled yet, so the job at the front has not finished and counts towards the
  // eight.
  for (int i = 0; i < 8; i++) ASSERT_EQ(post(app, one).status, 202) << i;
  Served ninth = post(app, one);
  EXPECT_EQ(ninth.status, 429);
  EXPECT_EQ(ninth.body, "instant queue is full (maximum 8 jobs)\n");
  // The first job: opening, file, closing with 0.1 s between them.
  const int64_t job = 3 * framesOf("welcome-44100-stereo.mp3") + 2 * kSecond / 10;
  int64_t pulled = 0;
  int status = 0;
  // Tries again after every 2205 frames, 50 ms, so the moment a place frees up is known to that
  // precision. The bound on pulled ends the loop if no place ever becomes free, and the status
  // check below then fails.
  while ((status = post(app, one).status) == 429 && pulled <= job + 2205) {
    output.pull(2205);
    pulled += 2205;
  }
  EXPECT_EQ(status, 202);
  EXPECT_GT(pulled, job);  // not before the first job had ended
}

// Voice that ended idle seconds ago, then a broadcast with a 3-second
// broadcast gap: it waits what is left of the 3 seconds.
TEST_F(InstantTest, LeadInCountsFromTheEndOfTheLastVoice) {
  struct Case {
    const char* name;
    int64_t idleFrames;  // -1: nothing played since start-up
    // The range allows for the chunked pulling before it. The track may end up to 441 frames
    // before it is seen as idle, and those frames already count as idle time: after 1 s the wait
    // is 87759 to 88200 frames, not exactly 88200.
    int64_t waitMin, waitMax;
  } cases[] = {
      {"10 s idle", 10 * kSecond, 0, 0},
      {"1 s idle", kSecond, 2 * kSecond - 441, 2 * kSecond},
      {"nothing played", -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new agent for each case, because the last one needs an agent that has never played any
    // voice.
    auto app = build();
    writeTracks("tone-440-1s.mp3");
    bvtest::writeAll(trackFile(1), fixtureBytes("tone-440-1s.mp3"));
    ScheduleRunner schedule(app.settings(), app.board(), app.clock(),
                            json::parse(R"({"broadcast_gap_seconds":3})").value());
    Device device{app.settings(), app.board(), app.playback(), app.clock(), &schedule};
    EXPECT_EQ(instantBroadcastGap(device), 3s);
    // Idle time is made by pulling silence after the track has ended; 10 s is longer than the 3 s
    // gap, so nothing of it remains to wait.
    if (c.idleFrames >= 0) {
      ASSERT_FALSE(app.audio().enqueueClip(trackFile(1), 0s));
      pullUntilVoiceIdle(app);
      output.pull(static_cast<size_t>(c.idleFrames));
    }
    ASSERT_EQ(
        post(app, body(R"("mac":"m","times":1,"gap_ds":1)", {fixtureBytes("tone-440-1s.mp3")}),
             &schedule)
            .status,
        202);
    // Read before any pull, while the counter still holds the whole wait given to the new block.
    int64_t wait = app.audio().counters().gapFrames;
    EXPECT_GE(wait, c.waitMin);
    EXPECT_LE(wait, c.waitMax);
    if (wait > 0) {
      EXPECT_TRUE(silent(output.pull(static_cast<size_t>(wait))));
    }
    // The opening must sound within the 0.1 s after the wait, which shows that the wait was not
    // longer than the counter said.
    EXPECT_GT(peak(output.pull(4410)), 1000);
  }
}

// Fractions are cut off, so 2.9 gives 2 s, and a number written as text is read. Negative,
// non-numeric, boolean and absent values all give 0. A huge value is held at the most whole
// seconds a Duration can represent, which avoids an overflow.
TEST(InstantBroadcastGap, ReadFromTheScheduleDocument) {
  struct Case {
    const char* document;
    Duration gap;
  } cases[] = {
      {R"({"broadcast_gap_seconds":3})", 3s},
      {R"({"broadcast_gap_seconds":2.9})", 2s},
      {R"({"broadcast_gap_seconds":"4"})", 4s},
      {R"({"broadcast_gap_seconds":-5})", 0s},
      {R"({"broadcast_gap_seconds":"x"})", 0s},
      {R"({"broadcast_gap_seconds":true})", 0s},
      {R"({"blocks":[]})", 0s},
      {R"({"broadcast_gap_seconds":1e300})",
       std::chrono::duration_cast<std::chrono::seconds>(Duration::max())},
  };
  bvtest::TempDir dir;
  auto [cfg, cfgErr] = ensureConfig(dir.file("config.dpapi"), bvtest::kClosedServer);
  ASSERT_FALSE(cfgErr);
  bvtest::CapturingSink output;
  auto [app, err] = bvtest::buildAgent(dir.file("config.dpapi"), "1.0.25", output.sink(), cfg);
  ASSERT_FALSE(err);
  // A device without a schedule runner is a valid input and means no gap.
  Device none{app.settings(), app.board(), app.playback(), app.clock()};
  EXPECT_EQ(instantBroadcastGap(none), 0s);
  for (const Case& c : cases) {
    ScheduleRunner schedule(app.settings(), app.board(), app.clock(),
                            json::parse(c.document).value());
    Device device{app.settings(), app.board(), app.playback(), app.clock(), &schedule};
    EXPECT_EQ(instantBroadcastGap(device), c.gap) << c.document;
  }
}

TEST(InstantOrder, FramesTheBodyPassesWithTheSeparatorBetween) {
  // The clips carry a name and no samples, since only the order of the references is under test.
  auto clip = [](const char* name) {
    auto c = std::make_shared<AudioClip>();
    c->name = name;
    return ClipRef(c);
  };
  ClipRef s = clip("s"), o = clip("o"), f1 = clip("f1"), f2 = clip("f2"), sep = clip("sep"),
          cl = clip("c"), e = clip("e");
  // Chimes and separator may be null and are then left out. Three passes without a separator put
  // the files back to back, and with one there are two separators, none before the first pass or
  // after the last.
  struct Case {
    ClipRef start, separator, end;
    int64_t times;
    const char* want;
  } cases[] = {
      {s, sep, e, 2, "s o f1 f2 sep f1 f2 c e"},
      {nullptr, sep, nullptr, 1, "o f1 f2 c"},
      {nullptr, nullptr, e, 3, "o f1 f2 f1 f2 f1 f2 c e"},
      {s, sep, nullptr, 3, "s o f1 f2 sep f1 f2 sep f1 f2 c"},
  };
  for (const Case& c : cases) {
    std::string got;
    for (const ClipRef& x : instantOrder(c.start, o, {f1, f2}, c.separator, cl, c.end, c.times)) {
      got += (got.empty() ? "" : " ") + x->name;
    }
    EXPECT_EQ(got, c.want);
  }
}

// A stop or a take-over while a request decodes: the request fails as
// cancelled (409) and queues nothing. The decoder stands in for the moment.
TEST_F(InstantTest, WhatHappensWhileARequestDecodesCancelsIt) {
  struct Case {
    const char* name;
    std::function<void(TestAgent&)> meanwhile;
    std::string error;
  } cases[] = {
      {"StopCurrentVoice", [](TestAgent& a) { a.audio().StopCurrentVoice(); },
       errInstantInactive().message()},
      {"StopVoiceAll", [](TestAgent& a) { a.audio().StopVoiceAll(); },
       errInstantInactive().message()},
      {"deactivation", [](TestAgent& a) { ASSERT_FALSE(a.settings().setActive(false)); },
       errInstantInactive().message() + ": PC agent inactive; playback requests are disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = build();
    writeTracks("welcome-44100-stereo.mp3");
    InstantRequest req{"m", 1, 0, "", "", {fixtureBytes("welcome-44100-stereo.mp3")}};
    InstantDecoders decoders = defaultInstantDecoders();
    // The real decoder is copied out before its slot is replaced, so the wrapper calls the
    // original and not itself.
    auto real = decoders.mp3;
    TestAgent& a = app;
    // The interference comes first and the decode then succeeds, so the request can fail only
    // because queueInstant notices what happened meanwhile. The lambda holds references to locals
    // that outlive the call.
    decoders.mp3 = [&](std::string_view mp3, int64_t budget, std::string name) {
      c.meanwhile(a);
      return real(mp3, budget, std::move(name));
    };
    Device device{app.settings(), app.board(), app.playback(), app.clock()};
    Error err = queueInstant(device, req, decoders);
    EXPECT_EQ(err.message(), c.error);
    // Deactivation adds its own reason to the message, yet the cause must still be found through
    // the wrapping, because the 409 depends on it.
    EXPECT_TRUE(is(err, errInstantInactive()));
    EXPECT_EQ(instantErrorStatus(err), 409);
    EXPECT_FALSE(app.audio().VoicePlaying());
    // Without the interference the same request is queued.
    ASSERT_FALSE(app.settings().setActive(true));
    EXPECT_FALSE(queueInstant(device, req));
  }
}

TEST_F(InstantTest, InactiveOrArmedAgentAnswers409) {
  // This test writes no framing tracks, yet the answer is 409 and not a complaint about a missing
  // track: the agent's state decides before the tracks matter.
  auto off = build(false);
  const std::string one =
      body(R"("mac":"m","times":1,"gap_ds":0)", {fixtureBytes("welcome-44100-stereo.mp3")});
  Served s = post(off, one);
  EXPECT_EQ(s.status, 409);
  EXPECT_EQ(s.body, "PC agent inactive; playback requests are disabled\n");
  auto armed = build();
  // Arming must succeed here because the new agent has played nothing. An armed agent is still
  // active, so its reply is the plain inactive error without the settings' reason.
  ASSERT_TRUE(armed.audio().ArmUpdateIfIdle());
  s = post(armed, one);
  EXPECT_EQ(s.status, 409);
  EXPECT_EQ(s.body, errInstantInactive().message() + "\n");
}

// The status comes from the identity of a cause anywhere in the chain, not from its text. An error
// with no known cause falls back to 400.
TEST_F(InstantTest, ErrorStatusesFollowTheCauseThroughWrapping) {
  struct Case {
    Error err;
    int status;
  } cases[] = {
      {wrap("files[2]", errInstantTooLarge()), 413},
      {errorw("x: %w", wrap("y", errInstantQueueFull())), 429},
      {wrap("z", errInstantInactive()), 409},
      // Queue full is tested before the others.
      {Error::withCauses("both", {errInstantInactive(), errInstantQueueFull()}), 429},
      {Error::make(errInstantTooLarge().message()), 400},  // the same text is not the error
      {Error::make("instant clip is empty"), 400},
  };
  for (const Case& c : cases) EXPECT_EQ(instantErrorStatus(c.err), c.status) << c.err.message();
}

// Music plays on, silent while the block sounds (its items and the gaps
// between them are silence here) and back at its level after it.
TEST_F(InstantTest, MusicIsSilentWhileTheBlockSounds) {
  auto app = build();
  writeTracks("silence-1s.mp3");
  const int64_t n = framesOf("silence-1s.mp3");
  // The tone lasts one second and the block more than three, so the music has to loop in order to
  // be there again afterwards.
  ASSERT_FALSE(app.audio().playSingleMusicForGeneration(audioFixture("tone-440-1s.wav"),
                                                        Repeat::kLoop, 0, GenerationRule::kMoveOn));
  const int musicPeak = peak(output.pull(4410));
  ASSERT_GT(musicPeak, 1000);
  ASSERT_EQ(
      post(app, body(R"("mac":"m","times":1,"gap_ds":1)", {fixtureBytes("silence-1s.mp3")})).status,
      202);
  // The silent MP3 decodes to a few units of noise; music would be thousands.
  EXPECT_LE(peak(output.pull(static_cast<size_t>(3 * n + 2 * kSecond / 10))), 4);
  // Two percent of the earlier peak is allowed, so music that stayed lowered after the block would
  // fail.
  EXPECT_NEAR(peak(output.pull(4410)), musicPeak, musicPeak / 50);
}

TEST_F(InstantTest, APriorityBlockRemovesQueuedBroadcasts) {
  auto app = build();
  writeTracks("welcome-44100-stereo.mp3");
  for (int n : {1, 9}) bvtest::writeAll(trackFile(n), fixtureBytes("welcome-44100-stereo.mp3"));
  // Track 1 starts first and so holds the voice; the broadcasts that follow have to line up behind
  // it.
  ASSERT_FALSE(app.audio().enqueueClip(trackFile(1), 0s));
  const std::string one =
      body(R"("mac":"m","times":1,"gap_ds":1)", {fixtureBytes("welcome-44100-stereo.mp3")});
  ASSERT_EQ(post(app, one).status, 202);
  ASSERT_EQ(post(app, one).status, 202);
  EXPECT_EQ(app.audio().VoiceInfo().track, 1);  // queued behind, not interrupting
  // Two jobs of three clips each: opening, file and closing. The track now playing is not counted.
  EXPECT_EQ(app.audio().counters().queued, 6u);
  ASSERT_FALSE(playPriorityBlock(app.settings(), app.playback(),
                                 json::parse(R"({"items":[{"track":9}]})").value(),
                                 app.clock().now()));
  // The priority track, then track 1 again; both broadcasts are gone.
  EXPECT_EQ(app.audio().VoiceInfo().track, 9);
  // The one entry left is the interrupted track 1. Had the broadcasts stayed, their six clips
  // would be counted here as well.
  EXPECT_EQ(app.audio().counters().queued, 1u);
  // A broadcast afterwards is taken.
  EXPECT_EQ(post(app, one).status, 202);
}

}  // namespace
}  // namespace bv
