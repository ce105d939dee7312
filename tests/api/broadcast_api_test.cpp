// The broadcast commands against a real engine: real voice tracks and music
// files, the mixed PCM pulled from a capturing output.
#include "api/broadcast_api.h"

#include <string>
#include <vector>

#include "api/voice_fixture.h"
#include "base/fs.h"

namespace bv {
namespace {

using namespace vtest;

// Gives each test an active agent with three voice tracks and one background music file. Tracks 1
// to 3 are copies of the same tone, so a test tells them apart only by number. A fatal failure in
// SetUp skips the test body, so the tests can count on the files being there.
class BroadcastTest : public VoiceAgentTest {
 protected:
  void SetUp() override {
    VoiceAgentTest::SetUp();
    app = build();
    ASSERT_TRUE(app);
    ASSERT_FALSE(fs::mkdirAll(tracksDir()));
    // Only these three numbers get a file. The tests use 7 and 9 as numbers that are in range but
    // have nothing to play.
    for (int n : {1, 2, 3}) {
      ASSERT_FALSE(fs::copyFileSynced(audioFixture("tone-440-1s.mp3"), trackFile(n)));
    }
    media = app.settings().config().mediaDir;
    ASSERT_FALSE(fs::mkdirAll(fs::joinPath(media, "bgm")));
    ASSERT_FALSE(fs::copyFileSynced(audioFixture("speech-44100-stereo.mp3"),
                                    fs::joinPath(media, "bgm/one.mp3")));
  }

  Served post(const std::string& route, const std::string& body) {
    return serve(app, "POST", "/api/v1/broadcast/" + route, body);
  }

  // What plays: music, and the voice tracks current and queued.
  void startMusic() {
    // ASSERT_ macros need a function that returns void, and a failure leaves only this helper, not
    // the calling test.
    ASSERT_FALSE(app.audio().playFolderForGeneration(
        fs::joinPath(media, "bgm"), PlaylistOrder::kByName, 0, GenerationRule::kMoveOn));
  }
  // One call queues its paths as one sequence, and a second call adds another sequence behind it.
  // The difference matters to stop-current, which drops a whole sequence and not just the file
  // that sounds.
  void queueVoice(std::vector<std::string> paths) {
    ASSERT_FALSE(app.audio().enqueueSequenceForGeneration(
        paths, Duration(0), VoicePlace::kBehind, app.audio().counters().playGeneration, nullptr));
  }
  // The tracks in play order: the current item, then the queue, as the
  // output reaches them.
  std::vector<int64_t> playedTracks() {
    // Pulling output moves playback on, and the current track is noted before each pull. Repeats
    // in a row are merged, so playing 2, 2, 3 would give {2, 3}. The limit of 2000 pulls keeps a
    // voice that never ends from hanging the test. On return the voice has normally run out.
    std::vector<int64_t> tracks;
    for (int chunk = 0; chunk < 2000 && app.audio().VoicePlaying(); chunk++) {
      VoiceInfoResult v = app.audio().VoiceInfo();
      if (v.active && (tracks.empty() || tracks.back() != v.track)) tracks.push_back(v.track);
      output.pull(2205);
    }
    return tracks;
  }
  // The queued counter leaves out the item that is playing, so that one is added: two queued
  // tracks with the first one active count as 1 + 1 = 2.
  size_t voiceItems() {
    return app.audio().counters().queued + (app.audio().VoiceInfo().active ? 1 : 0);
  }

  TestAgent app;
  std::string media;
};

// Broken JSON, JSON that is not an object, and objects in which one known member has the wrong
// type. A null block or an unknown member is no error, as the accepted stop request shows.
constexpr const char* kBadBodies[] = {"[",
                                      "[1]",
                                      R"({"mac":5})",
                                      R"({"block":"x"})",
                                      R"({"block":[]})",
                                      R"({"track":"3"})",
                                      R"({"evacuation":1})"};

TEST_F(BroadcastTest, StopEndsEverythingEvenWhenInactive) {
  startMusic();
  queueVoice({trackFile(1), trackFile(2)});
  for (const char* bad : kBadBodies) {
    Served s = post("stop", bad);
    EXPECT_EQ(s.status, 400) << bad;
    EXPECT_EQ(s.body, "invalid JSON\n") << bad;
  }
  // Nothing has stopped after the whole list of refusals: the body is checked before playback is
  // touched.
  EXPECT_TRUE(app.audio().MusicPlaying());
  EXPECT_EQ(voiceItems(), 2u);

  // Track 7 has no file and is still accepted, because stop plays nothing. The reply repeats mac
  // but reports track 0, not the 7 that was sent.
  Served s = post("stop", R"({"mac":"m","block":null,"track":7,"other":[1]})");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, R"({"mac":"m","status":"ok","track":0})"
                    "\n");
  EXPECT_FALSE(app.audio().MusicPlaying());
  EXPECT_FALSE(app.audio().VoicePlaying());

  // Stopping must also work on an agent that is switched off; only requests that play something
  // are refused there.
  ASSERT_FALSE(app.settings().setActive(false));
  Served off = post("stop", "{}");
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(serve(app, "GET", "/api/v1/broadcast/stop").status, 405);
}

TEST_F(BroadcastTest, StopCurrentWithAndWithoutBlock) {
  // Without a block: the sequence that sounds goes, the next one plays.
  queueVoice({trackFile(1), trackFile(2)});
  // A sequence of its own, so it survives when the one with tracks 1 and 2 is dropped.
  queueVoice({trackFile(3)});
  Served plain = post("stop-current", R"({"mac":"a"})");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, R"({"mac":"a","status":"ok","track":0})"
                        "\n");
  EXPECT_EQ(playedTracks(), (std::vector<int64_t>{3}));

  // With a block: refusals stop nothing.
  startMusic();
  // playedTracks() has drained the voice, so the count starts afresh: one active and two queued
  // items make the 3 expected after each refusal.
  queueVoice({trackFile(1), trackFile(2)});
  queueVoice({trackFile(3)});
  struct Case {
    const char* body;
    int status;
    const char* reply;
  } refusals[] = {
      {R"({"block":{"items":[{"type":2}]}})", 400,
       "blocks[0].items[0]: physical control item type 2 is not supported on PC agents\n"},
      {R"({"block":{"items":[{"type":0,"track":0}]}})", 400,
       "blocks[0].items[0]: TTS track must be 1..100\n"},
      {R"({"block":5})", 400, "invalid JSON\n"},
  };
  // The block is checked in full before the current voice is stopped, so a bad block costs the
  // listener nothing.
  for (const Case& c : refusals) {
    Served s = post("stop-current", c.body);
    EXPECT_EQ(s.status, c.status) << c.body;
    EXPECT_EQ(s.body, c.reply) << c.body;
    EXPECT_EQ(voiceItems(), 3u) << c.body;
  }
  // The block plays ahead of the queue over the music that goes on, its
  // after-play mode and folder forced (the sender asked for mode 2).
  Served s =
      post("stop-current", R"({"mac":"b","block":{"items":[{"type":0,"track":2}],"gap_ds":1,)"
                           R"("after_play":2,"bg_folder":"nowhere","duck_mode":40}})");
  EXPECT_EQ(s.status, 200) << s.body;
  EXPECT_TRUE(app.audio().MusicPlaying());
  EXPECT_EQ(app.audio().counters().duckOverride, 40);
  // The block's track 2 takes the place of the sequence 1, 2 and comes before the waiting 3. Music
  // still plays afterwards, although the block named a folder that does not exist.
  EXPECT_EQ(playedTracks(), (std::vector<int64_t>{2, 3}));
  EXPECT_TRUE(app.audio().MusicPlaying());

  // A block that fails to play: the current voice is already stopped.
  queueVoice({trackFile(1)});
  // Track 9 is within 1..100 and passes the block check. The missing file shows only when playback
  // starts, after the stop.
  Served missing = post("stop-current", R"({"block":{"items":[{"type":0,"track":9}]}})");
  EXPECT_EQ(missing.status, 400);
  // The first 39 characters are the fixed part of the message; what follows depends on the path
  // and the system.
  EXPECT_EQ(missing.body.substr(0, 39), "broadcast audio file unavailable: stat ");
  EXPECT_FALSE(app.audio().VoicePlaying());

  ASSERT_FALSE(app.settings().setActive(false));
  // On an inactive agent the presence of a block decides: even an empty one asks for playback and
  // gets 409, while a plain stop still gets 200.
  Served off = post("stop-current", R"({"block":{}})");
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(off.body, "PC agent inactive; playback requests are disabled\n");
  EXPECT_EQ(post("stop-current", "{}").status, 200);
}

TEST_F(BroadcastTest, EmergencyPlaysOneTrackAloneOrStopsNothing) {
  startMusic();
  queueVoice({trackFile(1), trackFile(3)});
  // The bodies are std::string because the last one is built at run time: 18 characters before the
  // padding, 16384 of padding and 2 after it make 16404 bytes, 20 over the 16384 limit. It is
  // answered like broken JSON.
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } refusals[] = {
      {R"({"track":0})", 400, "track must be 1..100\n"},
      {R"({"mac":"x"})", 400, "track must be 1..100\n"},
      {R"({"track":101})", 400, "track must be 1..100\n"},
      {R"({"track":1.5})", 400, "invalid JSON\n"},
      {R"({"track":7})", 400, "stat "},  // no such file: its decoding error
      {R"({"track":1,"pad":")" + std::string(16384, 'x') + "\"}", 400, "invalid JSON\n"},
  };
  for (const Case& c : refusals) {
    Served s = post("emergency", c.body);
    EXPECT_EQ(s.status, c.status) << c.body.substr(0, 40);
    // Compares only as many characters as the expected reply has, so "stat " matches a message
    // that goes on with the path.
    EXPECT_EQ(s.body.substr(0, c.reply.size()), c.reply) << c.body.substr(0, 40);
    EXPECT_TRUE(app.audio().MusicPlaying()) << c.body.substr(0, 40);
    EXPECT_EQ(voiceItems(), 2u) << c.body.substr(0, 40);
  }
  // The emergency track replaces music and queue alike, and unlike the stop commands the reply
  // names the track that was asked for.
  Served s = post("emergency", R"({"mac":"e","track":2})");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, R"({"mac":"e","status":"ok","track":2})"
                    "\n");
  EXPECT_FALSE(app.audio().MusicPlaying());
  EXPECT_EQ(playedTracks(), (std::vector<int64_t>{2}));

  ASSERT_FALSE(app.settings().setActive(false));
  // The body is not JSON, yet the answer is 409 and not 400: the active state is checked first.
  Served off = post("emergency", "not even JSON");
  EXPECT_EQ(off.status, 409);
}

TEST_F(BroadcastTest, EvacuationStopsEverythingThenPlaysTheBlockInSilence) {
  startMusic();
  queueVoice({trackFile(1), trackFile(3)});
  struct Case {
    const char* body;
    const char* reply;
  } refusals[] = {
      {R"({})", "block is required\n"},
      {R"({"block":null})", "block is required\n"},
      {R"({"block":"x"})", "block is required\n"},
      {"[", "block is required\n"},
      {R"({"block":{"items":[{"type":"command"}]}})",
       "blocks[0].items[0]: physical control item type 2 is not supported on PC agents\n"},
  };
  // A body that cannot be parsed gets the same answer as one without a block, and a refused block
  // leaves music and voice as they were.
  for (const Case& c : refusals) {
    Served s = post("evacuation", c.body);
    EXPECT_EQ(s.status, 400) << c.body;
    EXPECT_EQ(s.body, c.reply) << c.body;
    EXPECT_TRUE(app.audio().MusicPlaying()) << c.body;
    EXPECT_EQ(voiceItems(), 2u) << c.body;
  }
  // The sender's after-play background is not played: mode 0.
  Served s =
      post("evacuation", R"({"mac":"v","evacuation":true,"block":{"items":[{"type":0,"track":2}],)"
                         R"("gap_ds":1,"after_play":2,"bg_folder":"bgm"}})");
  EXPECT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.body, R"({"mac":"v","status":"ok","track":0})"
                    "\n");
  EXPECT_FALSE(app.audio().MusicPlaying());
  EXPECT_EQ(playedTracks(), (std::vector<int64_t>{2}));
  // Pulls on past the end of the voice, so that an after-play background would have had its chance
  // to start.
  output.pull(44100);
  EXPECT_FALSE(app.audio().MusicPlaying());

  // Playback that fails after the stop answers 400: everything has stopped.
  startMusic();
  // The block is well formed, so everything is stopped before the missing file is noticed. A 400
  // here therefore does not mean that playback was left alone, as it does for the refusals above.
  Served missing = post("evacuation", R"({"block":{"items":[{"type":0,"track":9}]}})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_FALSE(app.audio().MusicPlaying());

  ASSERT_FALSE(app.settings().setActive(false));
  // The same body gets 400 from an active agent, so the active state is checked before the block.
  EXPECT_EQ(post("evacuation", "[").status, 409);
}

}  // namespace
}  // namespace bv
