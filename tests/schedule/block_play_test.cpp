// A block of the schedule played through a real engine: real MP3/WAV files
// in a temporary agent, the mixed PCM pulled from a capturing output, the
// stop timer on a fake clock.
#include "schedule/block_play.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "schedule/schedule_time.h"
#include "support/agent_parts.h"
#include "support/capturing_sink.h"
#include "support/configured_test.h"
#include "support/fake_clock.h"
#include "support/fixtures.h"
#include "support/test_agent.h"

namespace bv {
namespace {

using namespace std::chrono_literals;
using stest::doc;
using stest::kst;
using stest::typedBlock;
using stest::typedItems;

// ---------------------------------------------------------------- members alone

TEST(ScheduledGap, MembersAndTheirRanges) {
  // The gap is compared only where error is empty, so the 0s in the refusal rows is never checked.
  struct Case {
    const char* block;
    Duration gap;
    const char* error;
  };
  // gap_ds counts tenths of a second, so 15 is 1500ms and 7.9 is cut to 7, which is 700ms. Its
  // presence alone decides: with a null gap_ds the block is refused instead of falling back to
  // gap_seconds. A zero in either member means the default of 3s, not "no pause". The ends of the
  // ranges are tried from both sides: 100 passes as 10s and 101 is refused.
  const Case cases[] = {
      {R"({})", 3s, ""},
      {R"({"gap_ds":15})", 1500ms, ""},
      {R"({"gap_ds":0})", 3s, ""},
      {R"({"gap_ds":0,"gap_seconds":10})", 3s, ""},  // gap_ds wins even when 0
      {R"({"gap_seconds":10})", 10s, ""},
      {R"({"gap_seconds":0})", 3s, ""},
      {R"({"gap_ds":100})", 10s, ""},
      {R"({"gap_ds":7.9})", 700ms, ""},  // a stored float truncates
      {R"({"gap_ds":"4"})", 400ms, ""},
      {R"({"gap_ds":101})", 0s, "gap_ds must be 0..100"},
      {R"({"gap_ds":-1,"gap_seconds":5})", 0s, "gap_ds must be 0..100"},
      {R"({"gap_ds":null,"gap_seconds":5})", 0s, "gap_ds must be 0..100"},
      {R"({"gap_seconds":61})", 0s, "gap_seconds must be 0..60"},
      {R"({"gap_seconds":"x"})", 0s, "gap_seconds must be 0..60"},
  };
  for (const Case& c : cases) {
    auto [gap, err] = scheduledGap(typedBlock(c.block));
    // A success has an empty message, so this one comparison covers both outcomes: a row with no
    // error text also fails if an error comes back.
    EXPECT_EQ(err.message(), c.error) << c.block;
    if (!err) {
      EXPECT_EQ(gap, c.gap) << c.block;
    }
  }
}

// The stop time is worked out from the moment handed in, never from a running clock, so each row
// names its own moment.
TEST(ScheduledBackgroundStop, TodayTomorrowAndRefusals) {
  // An empty stop stands for two things: the block asks for no stop, or it is refused. The error
  // text tells them apart.
  struct Case {
    const char* block;
    TimePoint at;
    bool backgroundMode;
    std::optional<TimePoint> stop;
    const char* error;
  };
  const char* stop2300 = R"({"bg_stop_hour":23,"bg_stop_min":0})";
  // The stop is the next time the wall clock in Korea shows that hour and minute. At 22:59:59 a
  // stop at 23:00 is one second away; at 23:00:30 it has passed and moves to the next day. 28
  // February 23:30 with a stop at 06:00 gives 1 March. The check for a background mode comes
  // before the check of the time: the same lone bg_stop_hour gets a different error depending on
  // backgroundMode. A member that is present but null still counts as asking for a stop.
  const Case cases[] = {
      {R"({})", kst(2025, 3, 5, 22, 50), true, std::nullopt, ""},
      {R"({})", kst(2025, 3, 5, 22, 50), false, std::nullopt, ""},
      {stop2300, kst(2025, 3, 5, 22, 50), true, kst(2025, 3, 5, 23, 0), ""},
      {stop2300, kst(2025, 3, 5, 23, 10), true, kst(2025, 3, 6, 23, 0), ""},
      {stop2300, kst(2025, 3, 5, 23, 0, 30), true, kst(2025, 3, 6, 23, 0), ""},
      {stop2300, kst(2025, 3, 5, 22, 59, 59), true, kst(2025, 3, 5, 23, 0), ""},
      // Korea's date, not UTC's: 08:30 KST is 23:30 UTC of the day before.
      {R"({"bg_stop_hour":9,"bg_stop_min":15})", kst(2025, 3, 5, 8, 30), true,
       kst(2025, 3, 5, 9, 15), ""},
      {R"({"bg_stop_hour":6,"bg_stop_min":0})", kst(2025, 2, 28, 23, 30), true,
       kst(2025, 3, 1, 6, 0), ""},
      {R"({"bg_stop_hour":22})", kst(2025, 3, 5, 12, 0), true, std::nullopt,
       "bg_stop_hour/min must specify a valid time"},
      {R"({"bg_stop_hour":22})", kst(2025, 3, 5, 12, 0), false, std::nullopt,
       "bg_stop requires an after-play background mode"},
      {R"({"bg_stop_min":null})", kst(2025, 3, 5, 12, 0), false, std::nullopt,
       "bg_stop requires an after-play background mode"},
      {R"({"bg_stop_hour":24,"bg_stop_min":0})", kst(2025, 3, 5, 12, 0), true, std::nullopt,
       "bg_stop_hour/min must specify a valid time"},
      {R"({"bg_stop_hour":1,"bg_stop_min":60})", kst(2025, 3, 5, 12, 0), true, std::nullopt,
       "bg_stop_hour/min must specify a valid time"},
      {R"({"bg_stop_hour":1,"bg_stop_min":null})", kst(2025, 3, 5, 12, 0), true, std::nullopt,
       "bg_stop_hour/min must specify a valid time"},
  };
  for (const Case& c : cases) {
    auto [stop, err] = scheduledBackgroundStop(typedBlock(c.block), c.at, c.backgroundMode);
    EXPECT_EQ(err.message(), c.error) << c.block;
    if (!err) {
      // Both sides are optionals, so a row without a stop also fails if a time is returned.
      EXPECT_EQ(stop, c.stop) << c.block;
    }
  }
}

// ---------------------------------------------------------------- an agent with files

class BlockPlayTest : public bvtest::ConfiguredTest {
 protected:
  // Builds the agent on the fake clock and the capturing output, then lays out the files that the
  // tests below pick from. The sort order and the gaps in this set matter to those tests, so a
  // file added here can change which one is "first" in a folder. If a step fails fatally, gtest
  // skips the test's body.
  void SetUp() override {
    ConfiguredTest::SetUp();
    cfg.deviceNumber = "PC-AB12-CD34-EF56";  // an enrolled PC may be switched on
    auto [a, err] = bvtest::buildAgent(path, "1.0.25", output.sink(), cfg, clock);
    ASSERT_FALSE(err) << err.message();
    app = std::move(a);
    // An inactive agent refuses every block that is queued, so it has to be switched on before the
    // tests begin.
    ASSERT_FALSE(app.settings().setActive(true));
    data = app.settings().config().dataDir;
    media = app.settings().config().mediaDir;
    // Tracks 5 and 7 are left out on purpose: the refusal tests use them as numbers that are in
    // range but have no file.
    for (int n : {1, 2, 3, 4, 9}) track(n);
    mediaFile("bgm/one.mp3", "tone-440-1s.mp3");
    mediaFile("bgm/two.mp3", "speech-44100-stereo.mp3");
    mediaFile("old/old.mp3", "speech-44100-stereo.mp3");
    // In byte order an upper-case B comes before a lower-case a, so the first WAV here is B.WAV
    // and not a.wav. B.mp3 is there to be refused as white noise.
    mediaFile("rain/a.wav", "tone-440-1s.wav");
    mediaFile("rain/B.WAV", "silence-1s.wav");
    mediaFile("rain/B.mp3", "tone-440-1s.mp3");
    mediaFile("loops/hum.wav", "tone-440-1s.wav");
    mediaFile("Chime/b.mp3", "tone-440-1s.mp3");
    mediaFile("Chime/A.WAV", "tone-440-1s.wav");
    // Real audio under a name that is not an audio file's: the choice goes by the extension, not
    // by the content.
    mediaFile("Chime/c.txt", "silence-1s.wav");
    // A directory whose name looks like an MP3 and sorts before A.WAV. A pick that did not skip
    // directories would return it.
    ASSERT_FALSE(fs::mkdirAll(fs::joinPath(media, "Chime/0.mp3")));
    ASSERT_FALSE(fs::mkdirAll(fs::joinPath(media, "empty")));
  }

  // ASSERT only leaves this helper, not its caller. In SetUp the failure still keeps the test's
  // body from running, but in a test's body the lines after the call go on.
  static void copy(const std::string& fixture, const std::string& to) {
    ASSERT_FALSE(fs::mkdirAll(fs::dirName(to)));
    ASSERT_FALSE(fs::copyFileSynced(bvtest::fixture(fixture), to));
  }
  void track(int n, const char* fixture = "tone-440-1s.mp3") { copy(fixture, trackPath(n)); }
  std::string trackPath(int n) const {
    return fs::joinPath(data, "tracks/track" + std::to_string(n) + ".mp3");
  }
  void mediaFile(const std::string& rel, const char* fixture) {
    copy(fixture, fs::joinPath(media, rel));
  }

  // The moment is passed separately because the block's stop time is worked out from it. The block
  // is placed behind any voice already queued.
  Error queue(const std::string& block, TimePoint at) {
    return queueBlockAt(app.settings(), app.playback(), typedBlock(block), BlockPlace::kBehind, at);
  }
  Error queue(const std::string& block) { return queue(block, clock.now()); }

  // Music started by hand from a media folder (a new play generation).
  void startMusic(const std::string& folder) {
    // The generation has to move on here: that is how a block still playing learns that its
    // background is no longer wanted, and how the tests notice that music was replaced.
    ASSERT_FALSE(app.audio().playFolderForGeneration(
        fs::joinPath(media, folder), PlaylistOrder::kByName, 0, GenerationRule::kMoveOn));
  }

  // Pulls the output until the voice has played out; returns the tracks in
  // the order they were current (clips of another name count as 0).
  std::vector<int64_t> playThrough(std::vector<int16_t>* pcm = nullptr) {
    // The voice advances only as the output is pulled. Each pull is 2205 frames, 50ms at 44100 Hz,
    // so the 4000 rounds allow for 200 seconds of audio before the helper gives up.
    std::vector<int64_t> tracks;
    for (int chunk = 0; chunk < 4000 && app.audio().VoicePlaying(); chunk++) {
      int64_t t = app.audio().VoiceInfo().track;
      // A track is noted only when it differs from the last one noted, and not while the voice is
      // inactive between clips. The same track twice in a row therefore appears once, so tests of
      // the order need neighbours that differ.
      if (app.audio().VoiceInfo().active && (tracks.empty() || tracks.back() != t)) {
        tracks.push_back(t);
      }
      std::vector<int16_t> part = output.pull(2205);
      // Appends to what the caller's vector already holds, so a fresh measurement needs an empty
      // vector.
      if (pcm != nullptr) pcm->insert(pcm->end(), part.begin(), part.end());
    }
    // EXPECT and not ASSERT, as ASSERT needs a function that returns void.
    EXPECT_FALSE(app.audio().VoicePlaying()) << "the voice did not play out";
    return tracks;
  }

  // Waits (for real, bounded) for what a worker thread does after a block.
  static bool eventually(const std::function<bool()>& pred) {
    // 1000 rounds of 10ms make about ten seconds of real time. The fake clock is of no use here,
    // since the worker runs on a real thread.
    for (int i = 0; i < 1000; i++) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look, for a change that came during the final sleep.
    return pred();
  }

  uint64_t generation() { return app.audio().counters().playGeneration; }

  // Declared before the agent, which keeps pointers into them.
  bvtest::CapturingSink output;
  // 22:00 in Korea, an hour before the 23:00 stop used below, so that stop falls on the same day
  // unless a test sets the clock.
  bvtest::FakeClock clock{kst(2025, 3, 5, 22, 0)};
  bvtest::TestAgent app;
  std::string data, media;
};

TEST_F(BlockPlayTest, FolderPicksInByteOrder) {
  EXPECT_EQ(firstAudioName(fs::joinPath(media, "Chime")).value(), "A.WAV");
  EXPECT_EQ(firstWAVName(fs::joinPath(media, "rain")).value(), "B.WAV");
  // The wording is fixed: it says Chime, and WhiteNoise below, whatever folder was handed in.
  EXPECT_EQ(firstAudioName(fs::joinPath(media, "empty")).err.message(),
            "Chime folder has no playable audio files");
  EXPECT_EQ(firstWAVName(fs::joinPath(media, "bgm")).err.message(),
            "WhiteNoise folder has no playable WAV files");
  // A folder that is not there must stay distinguishable from one without audio, so the not-exist
  // error has to come through.
  EXPECT_TRUE(is(firstAudioName(fs::joinPath(media, "missing")).err, errNotExist()));

  // A blank path means the media folder itself, while one that leads out of it gives an empty
  // string, which a caller has to check for before using the result.
  EXPECT_EQ(resolveMediaPath(media, " "), media);
  EXPECT_EQ(resolveMediaPath(media, "bgm"), fs::safeJoin(media, "bgm"));
  EXPECT_EQ(resolveMediaPath(media, "../outside"), "");
}

// A folder gives its first WAV file and a file gives itself, but the label is the folder's name
// both times: rain/a.wav is labelled "rain". Blank text means no white noise and is not an error.
TEST_F(BlockPlayTest, WhiteNoiseOfABlock) {
  struct Case {
    const char* text;
    std::string path, label;
    const char* error;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"  ", "", "", ""},
      {"rain", fs::joinPath(fs::safeJoin(media, "rain"), "B.WAV"), "rain", ""},
      {"rain/a.wav", fs::safeJoin(media, "rain/a.wav"), "rain", ""},
      {"rain/B.mp3", "", "", "WN2 audio must be a WAV file or folder containing WAV files"},
      {"bgm", "", "", "WhiteNoise folder has no playable WAV files"},
      {"../rain", "", "", "invalid wn2_folder"},
      {"nothing", "", "", "WN2 audio unavailable: stat "},
  };
  for (const Case& c : cases) {
    auto [choice, err] = scheduledWN2Path(media, c.text);
    // Only the start is compared, because what follows "stat " depends on the temporary folder.
    // With an empty expected text this comparison would accept any error, which is why the next
    // line checks separately whether there was one.
    EXPECT_EQ(err.message().substr(0, std::string(c.error).size()), c.error) << c.text;
    EXPECT_EQ(!err, std::string(c.error).empty()) << c.text;
    if (err) continue;
    EXPECT_EQ(choice.path, c.path) << c.text;
    EXPECT_EQ(choice.label, c.label) << c.text;
  }
}

// Turns items into files by their type: a track number leads to the tracks folder, a chime to the
// Chime folder.
TEST_F(BlockPlayTest, ItemPaths) {
  std::string chimes = fs::joinPath(media, "Chime");
  // In order: a plain track; the word CHIME in any case, without a file name, takes the folder's
  // first file; mp3_file wins over file, so the "x" that does not exist is never looked up; file
  // serves when mp3_file is absent; tts_track 2 wins over track 1; the word "tts" is an ordinary
  // track; a type of "3" in quotes is still a chime and its track 4 is ignored.
  auto [paths, err] = scheduledItemPaths(
      data, media,
      typedItems(
          R"([{"type":0,"track":1},{"type":"CHIME"},{"type":3,"mp3_file":"b.mp3","file":"x"},)"
          R"({"type":3,"file":"b.mp3"},{"tts_track":2,"track":1},{"type":"tts","track":3},)"
          R"({"type":"3","track":4}])"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(paths,
            (std::vector<std::string>{trackPath(1), fs::safeJoin(chimes, "A.WAV"),
                                      fs::safeJoin(chimes, "b.mp3"), fs::safeJoin(chimes, "b.mp3"),
                                      trackPath(2), trackPath(3), fs::safeJoin(chimes, "A.WAV")}));

  // Tracks 0 and 101 fail on their range before a file is looked for; track 5 is in range and
  // fails on the missing file. The chime name that climbs out of its folder is refused as a name,
  // not as a missing file.
  const std::pair<const char*, const char*> refusals[] = {
      {R"([{"track":1},5])", "schedule item must be an object"},
      {R"([{"type":2,"track":1}])", "unsupported schedule item type 2"},
      {R"([{"type":"command"}])", "track must be 1..100"},  // a word other than chime reads 0
      {R"([{"track":0}])", "track must be 1..100"},
      {R"([{"track":101}])", "track must be 1..100"},
      {R"([{"track":5}])", "broadcast audio file unavailable: stat "},
      {R"([{"type":3,"file":"../tracks/track1.mp3"}])", "invalid chime filename"},
      {R"([{"type":3,"file":"none.mp3"}])", "broadcast audio file unavailable: stat "},
  };
  for (const auto& [items, error] : refusals) {
    auto [p, e] = scheduledItemPaths(data, media, typedItems(items));
    // Each expected text here is non-empty, so a matching start already proves that an error came
    // back.
    EXPECT_EQ(e.message().substr(0, std::string(error).size()), error) << items;
  }
  // With both real chimes gone, only c.txt and the directory 0.mp3 are left, and neither may count
  // as playable.
  ASSERT_FALSE(fs::removeFile(fs::joinPath(chimes, "A.WAV")));
  ASSERT_FALSE(fs::removeFile(fs::joinPath(chimes, "b.mp3")));
  EXPECT_EQ(scheduledItemPaths(data, media, typedItems(R"([{"type":"chime"}])")).err.message(),
            "Chime folder has no playable audio files");
  // A non-list has no items.
  EXPECT_TRUE(scheduledItemPaths(data, media, typedItems(R"({"track":1})")).value().empty());
}

TEST_F(BlockPlayTest, LoopExpansion) {
  // The letters stand for paths that were already resolved. The expansion only puts them in order,
  // so they need not exist; the again_track is the one file it looks for.
  const std::vector<std::string> abcd{"A", "B", "C", "D"};
  std::string t = trackPath(9);
  const char* range = "loop_from, loop_to, and loop_times must define a valid 2..5 pass item range";
  struct Case {
    const char* block;
    std::vector<std::string> paths;
    const char* error;
  };
  // loop_from counts from zero and loop_to is exclusive: 1 to 3 is B and C. loop_times is the
  // total number of passes, not of extra ones, and again_track plays between passes only: three
  // passes give A, BC, t, BC, t, BC, D, with t twice. An again_track of 0 means none. An
  // again_track without a loop is refused, and so are an empty range, an end beyond the four
  // items, and a pass count that is absent or outside 2..5.
  const Case cases[] = {
      {R"({})", abcd, ""},
      {R"({"loop_from":1,"loop_to":3,"loop_times":3,"again_track":9})",
       {"A", "B", "C", t, "B", "C", t, "B", "C", "D"},
       ""},
      {R"({"loop_from":0,"loop_to":4,"loop_times":2})",
       {"A", "B", "C", "D", "A", "B", "C", "D"},
       ""},
      {R"({"loop_from":3,"loop_to":4,"loop_times":2,"again_track":0})",
       {"A", "B", "C", "D", "D"},
       ""},
      {R"({"loop_from":1,"loop_to":3,"loop_times":6})", {}, range},
      {R"({"loop_from":1,"loop_to":3,"loop_times":1})", {}, range},
      {R"({"loop_from":1,"loop_to":3})", {}, range},
      {R"({"loop_from":1,"loop_to":5,"loop_times":2})", {}, range},
      {R"({"loop_from":2,"loop_to":2,"loop_times":2})", {}, range},
      {R"({"loop_from":-1,"loop_to":2,"loop_times":2})", {}, range},
      {R"({"again_track":5})", {}, range},
      {R"({"loop_from":1,"loop_to":3,"loop_times":2,"again_track":101})",
       {},
       "again_track must be 0..100"},
      {R"({"loop_from":1,"loop_to":3,"loop_times":2,"again_track":7})",
       {},
       "again_track audio unavailable: stat "},
  };
  for (const Case& c : cases) {
    auto [paths, err] = expandScheduleLoop(data, typedBlock(c.block), abcd);
    EXPECT_EQ(err.message().substr(0, std::string(c.error).size()), c.error) << c.block;
    EXPECT_EQ(!err, std::string(c.error).empty()) << c.block;
    if (!err) {
      EXPECT_EQ(paths, c.paths) << c.block;
    }
  }
}

// Every refusal comes before anything changes: the music that plays goes on
// under the same generation, nothing is queued, no stop timer is touched.
TEST_F(BlockPlayTest, RefusedBlocksChangeNothing) {
  // The first block has no items, so its background starts within the call and arms the stop timer
  // that every refusal below must leave armed.
  startMusic("old");
  ASSERT_FALSE(queue(R"({"after_play":2,"bg_folder":"bgm","bg_stop_hour":23,"bg_stop_min":30})"));
  ASSERT_TRUE(app.playback().backgroundStopPending());
  startMusic("old");
  // Read after the second start by hand, which moved the generation on but left the timer armed.
  uint64_t before = generation();
  // In most rows the rest of the block is valid, so the named fault is the only reason to refuse.
  // One missing track refuses the whole block, including the items before it. Modes 2 and 5 take
  // folders only, while 4 also takes a single file if it is a WAV.
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"after_play":6})", "unsupported after_play mode 6"},
      {R"({"after_play":-1})", "unsupported after_play mode -1"},
      {R"({"after_play":2,"bg_folder":"bgm/one.mp3"})",
       "MP3 background path must be a local media folder"},
      {R"({"after_play":5,"bg_folder":"loops/hum.wav"})",
       "MP3 background path must be a local media folder"},
      {R"({"after_play":4,"bg_folder":"bgm/one.mp3"})",
       "WhiteNoise background must be a folder or WAV file"},
      {R"({"after_play":1,"bg_folder":"gone"})", "background path unavailable: stat "},
      {R"({"after_play":2,"bg_folder":"../x"})", "background path unavailable: stat "},
      {R"({"bg_vol":101})", "invalid scheduled volume"},
      {R"({"bg_vol":-2})", "invalid scheduled volume"},
      {R"({"duck_mode":256})", "invalid scheduled volume"},
      {R"({"wn2_vol":101})", "invalid scheduled volume"},
      {R"({"wn2_folder":"bgm"})", "WhiteNoise folder has no playable WAV files"},
      {R"({"bg_stop_hour":22,"bg_stop_min":0})", "bg_stop requires an after-play background mode"},
      {R"({"gap_ds":101,"items":[{"track":1}]})", "gap_ds must be 0..100"},
      {R"({"items":[{"track":1},{"track":5}]})", "broadcast audio file unavailable: stat "},
      {R"({"items":[{"track":1}],"again_track":3})", "loop_from, loop_to, and loop_times"},
      {R"({"after_play":3,"items":[{"type":2}]})", "unsupported schedule item type 2"},
  };
  // The rows share one agent, so a refusal that changed something shows up in its own row and may
  // show again in the rows after it.
  for (const auto& [block, error] : refusals) {
    Error err = queue(block);
    EXPECT_EQ(err.message().substr(0, std::string(error).size()), error) << block;
    EXPECT_EQ(generation(), before) << block;
    EXPECT_TRUE(app.audio().MusicPlaying()) << block;
    EXPECT_FALSE(app.audio().VoicePlaying()) << block;
    EXPECT_TRUE(app.playback().backgroundStopPending()) << block;
  }
  // The block that follows is valid; only the switched-off agent makes it fail.
  ASSERT_FALSE(app.settings().setActive(false));
  EXPECT_EQ(queue(R"({"items":[{"track":1}]})").message(),
            "PC agent inactive; playback requests are disabled");
}

// Follows one block through its whole life: the old music stops, the clips play, the worker starts
// the background with the block's volumes, and the timer ends it.
TEST_F(BlockPlayTest, BackgroundModeStartsAfterTheLastClipAndStopsAtItsTime) {
  startMusic("old");
  // after_play 1 is 2: the folder by name, looping.
  ASSERT_FALSE(queue(R"({"items":[{"track":1},{"track":2}],"gap_ds":1,"after_play":1,)"
                     R"("bg_folder":"bgm","bg_vol":30,"wn2_folder":"rain","wn2_vol":40,)"
                     R"("bg_stop_hour":23,"bg_stop_min":0})"));
  // Music and white noise stop when the block is queued.
  EXPECT_FALSE(app.audio().MusicPlaying());
  EXPECT_EQ(playThrough(), (std::vector<int64_t>{1, 2}));
  // The worker's last step arms the stop timer.
  ASSERT_TRUE(eventually([&] { return app.playback().backgroundStopPending(); }));
  // Since the timer is armed last, the folder, the white noise and the volumes are already in
  // place and can be read without waiting. Waiting for the music alone could catch the worker
  // halfway.
  MusicInfoResult music = app.audio().MusicInfo();
  EXPECT_EQ(music.folder, "bgm");
  EXPECT_EQ(music.name, "one.mp3");
  EXPECT_FALSE(music.random);
  EXPECT_EQ(app.audio().WN2Info().folder, "rain");
  EXPECT_TRUE(app.audio().WN2Info().playing);
  auto c = app.audio().counters();
  EXPECT_EQ(c.musicOverride, 30);
  EXPECT_EQ(c.wn2Override, 40);
  // The block has no duck_mode, and -1 is how the counters show that no override is set.
  EXPECT_EQ(c.duckOverride, -1);
  EXPECT_EQ(app.board().status().error, "");

  // From 22:00 this reaches 22:59, where the music must still play; the next minute reaches 23:00
  // exactly. Nothing waits after that, so the stop has to have happened by the time advance
  // returns.
  clock.advance(59min);
  EXPECT_TRUE(app.audio().MusicPlaying());
  clock.advance(1min);
  EXPECT_FALSE(app.audio().MusicPlaying());
  EXPECT_FALSE(app.audio().WN2Info().playing);
  EXPECT_FALSE(app.playback().backgroundStopPending());
  // The stop also takes back the block's volume, which would otherwise apply to music started
  // later.
  EXPECT_EQ(app.audio().counters().musicOverride, -1);
}

TEST_F(BlockPlayTest, OtherBackgroundModes) {
  // 4 with a WAV file: that file loops on its own.
  ASSERT_FALSE(queue(R"({"items":[{"track":1}],"gap_ds":1,"after_play":4,)"
                     R"("bg_folder":"loops/hum.wav"})"));
  playThrough();
  ASSERT_TRUE(eventually([&] { return app.audio().MusicPlaying(); }));
  EXPECT_EQ(app.audio().MusicInfo().name, "hum.wav");
  output.pull(44100 * 3);  // three times its length
  // The file lasts one second, so without looping the music would have ended by now.
  EXPECT_TRUE(app.audio().MusicPlaying());
  EXPECT_EQ(app.audio().MusicInfo().name, "hum.wav");
  EXPECT_FALSE(app.playback().backgroundStopPending());

  // 4 with a folder: a playlist by name; 5: the same in random order.
  for (const char* mode : {"4", "5"}) {
    ASSERT_FALSE(queue(std::string(R"({"items":[{"track":2}],"gap_ds":1,"after_play":)") + mode +
                       R"(,"bg_folder":"bgm"})"));
    // The music of the round before has to be gone here. Otherwise the wait below could be
    // satisfied by it and not by this block's own background.
    EXPECT_FALSE(app.audio().MusicPlaying()) << mode;
    playThrough();
    ASSERT_TRUE(eventually([&] { return app.audio().MusicPlaying(); })) << mode;
    EXPECT_EQ(app.audio().MusicInfo().folder, "bgm") << mode;
    EXPECT_EQ(app.audio().MusicInfo().random, std::string(mode) == "5") << mode;
  }

  // 2 with a blank folder: the media folder itself.
  mediaFile("top.mp3", "tone-440-1s.mp3");
  ASSERT_FALSE(queue(R"({"items":[{"track":2}],"gap_ds":1,"after_play":2,"bg_folder":" "})"));
  playThrough();
  ASSERT_TRUE(eventually([&] { return app.audio().MusicPlaying(); }));
  // The other media files laid out in SetUp sit in subfolders, so this name shows that the media
  // folder itself was used and that its subfolders were not searched.
  EXPECT_EQ(app.audio().MusicInfo().name, "top.mp3");
  EXPECT_EQ(app.board().status().error, "");
}

// after_play 3 leaves the music that is playing alone and only lowers it for the voice, so the
// generation must not move.
TEST_F(BlockPlayTest, KeepModeDucksTheBackgroundAndClearsAfterwards) {
  startMusic("old");
  uint64_t before = generation();
  // 255 is the highest duck_mode accepted; 256 is among the refusals above.
  ASSERT_FALSE(queue(R"({"items":[{"track":3}],"gap_ds":1,"after_play":3,"duck_mode":255})"));
  EXPECT_TRUE(app.audio().MusicPlaying());
  EXPECT_EQ(generation(), before);
  EXPECT_EQ(app.audio().counters().duckOverride, 255);
  EXPECT_EQ(playThrough(), (std::vector<int64_t>{3}));
  // The worker clears the override after the voice has ended, so it may still be set when
  // playThrough returns.
  ASSERT_TRUE(eventually([&] { return app.audio().counters().duckOverride == -1; }));
  EXPECT_TRUE(app.audio().MusicPlaying());
  EXPECT_EQ(app.audio().MusicInfo().folder, "old");

  // Without items it does nothing at all.
  ASSERT_FALSE(queue(R"({"after_play":3,"duck_mode":-1,"bg_vol":5})"));
  // Even the volume is not taken over: the block asked for 5 and the override stays unset.
  EXPECT_EQ(generation(), before);
  EXPECT_EQ(app.audio().counters().musicOverride, -1);
  EXPECT_TRUE(app.audio().MusicPlaying());
}

// A block without after_play stops the music and puts none in its place.
TEST_F(BlockPlayTest, SilenceModeWithAndWithoutItems) {
  startMusic("old");
  ASSERT_FALSE(queue(R"({"items":[{"track":4}],"gap_ds":1,"wn2_folder":"rain"})"));
  EXPECT_FALSE(app.audio().MusicPlaying());
  EXPECT_EQ(playThrough(), (std::vector<int64_t>{4}));
  // Nothing follows a block with items: the white noise is for blocks without.
  std::vector<int16_t> after = output.pull(44100);
  // A full second of the mix after the last clip has to be exact silence, which also catches a
  // sound that the info calls do not report.
  EXPECT_EQ(bvtest::peak(after), 0);
  EXPECT_FALSE(app.audio().WN2Info().playing);

  startMusic("old");
  ASSERT_FALSE(queue(R"({"wn2_folder":"rain/a.wav","wn2_vol":10})"));
  // With no voice to wait for, the white noise starts within the call, so these checks need no
  // wait.
  EXPECT_FALSE(app.audio().MusicPlaying());
  EXPECT_TRUE(app.audio().WN2Info().playing);
  EXPECT_EQ(app.audio().WN2Info().folder, "rain");
  EXPECT_EQ(app.audio().counters().wn2Override, 10);
}

TEST_F(BlockPlayTest, LoopedBlockPlaysInOrderWithItsGap) {
  ASSERT_FALSE(queue(R"({"items":[{"track":1},{"track":2},{"track":3},{"track":4}],"gap_ds":1,)"
                     R"("loop_from":1,"loop_to":3,"loop_times":3,"again_track":9})"));
  // No two neighbours in this order are the same, so playThrough, which drops direct repeats,
  // shows every clip.
  EXPECT_EQ(playThrough(), (std::vector<int64_t>{1, 2, 3, 9, 2, 3, 9, 2, 3, 4}));

  // The pause between two clips is the block's gap: the longest silence.
  for (auto [block, gap] :
       {std::pair{R"({"items":[{"track":1},{"track":2}],"gap_ds":15})", 1500ms},
        std::pair{R"({"items":[{"track":1},{"track":2}],"gap_ds":0})", 3000ms}}) {
    ASSERT_FALSE(queue(block));
    std::vector<int16_t> pcm;
    playThrough(&pcm);
    size_t longest = 0, run = 0;
    // The samples are interleaved stereo, so each step looks at one frame, and a frame is silent
    // only when both channels are zero. Any other frame resets the run, so the zero crossings of
    // the tone do not add up.
    for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
      run = (pcm[i] == 0 && pcm[i + 1] == 0) ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    double seconds = static_cast<double>(longest) / 44100;
    double want = std::chrono::duration<double>(gap).count();
    // The pause may not be shorter than asked. The 0.15s above it leaves room for silence at the
    // edges of the clips themselves: a gap of 1500ms is 66150 frames, and fewer than 72765 are
    // accepted.
    EXPECT_GE(seconds, want) << block;
    EXPECT_LT(seconds, want + 0.15) << block;
  }
}

TEST_F(BlockPlayTest, StopTimeTomorrowWhenAlreadyPast) {
  clock.set(kst(2025, 3, 5, 23, 10));
  ASSERT_FALSE(queue(R"({"items":[{"track":1}],"gap_ds":1,"after_play":5,"bg_folder":"bgm",)"
                     R"("bg_stop_hour":23,"bg_stop_min":0})"));
  playThrough();
  ASSERT_TRUE(eventually([&] { return app.playback().backgroundStopPending(); }));
  // The stop is 23:00 on the 6th, which is 23 hours and 50 minutes away. This step reaches 22:10
  // on that day, past the 23:00 of the 5th, and the next one reaches the stop exactly.
  clock.advance(23h);
  EXPECT_TRUE(app.audio().MusicPlaying());
  clock.advance(50min);
  EXPECT_FALSE(app.audio().MusicPlaying());

  // A stop time reached while the block played: the background stays off.
  clock.set(kst(2025, 3, 7, 22, 59, 59));
  // Queued one second before the stop, so 23:00 of the same day is settled on now and not when the
  // background would start.
  ASSERT_FALSE(queue(R"({"items":[{"track":1}],"gap_ds":1,"after_play":2,"bg_folder":"bgm",)"
                     R"("bg_stop_hour":23,"bg_stop_min":0})"));
  // Moves to 23:00:01 before any of the voice is pulled, so the stop time has passed by the time
  // the worker gets its turn.
  clock.advance(2s);
  playThrough();
  // That something does not happen cannot be polled for, so the test gives the worker a fixed
  // stretch of real time.
  std::this_thread::sleep_for(200ms);  // the worker has nothing to start
  EXPECT_FALSE(app.audio().MusicPlaying());
  EXPECT_FALSE(app.playback().backgroundStopPending());
  EXPECT_EQ(app.board().status().error, "");
}

TEST_F(BlockPlayTest, LaterStartsCancelTheBackground) {
  // Music started by hand while the block plays: the hand's music stays,
  // the block's background never starts, and that is no error.
  ASSERT_FALSE(queue(R"({"items":[{"track":1}],"gap_ds":1,"after_play":2,"bg_folder":"bgm"})"));
  // 4410 frames are a tenth of a second, so the block is still in its first clip when the music is
  // started by hand.
  output.pull(4410);
  startMusic("old");
  playThrough();
  std::this_thread::sleep_for(200ms);
  // The block's background belongs to the generation it was queued under, and the start by hand
  // has moved past that.
  EXPECT_EQ(app.audio().MusicInfo().folder, "old");
  EXPECT_EQ(app.board().status().error, "");

  // Switching off disarms the pending stop timer.
  ASSERT_FALSE(queue(R"({"after_play":2,"bg_folder":"bgm","bg_stop_hour":23,"bg_stop_min":30})"));
  // A block without items arms its timer before the call returns, so no wait is needed.
  EXPECT_TRUE(app.playback().backgroundStopPending());
  ASSERT_FALSE(app.settings().setActive(false));
  EXPECT_FALSE(app.playback().backgroundStopPending());
}

// The folder is checked twice: when the block is queued and again when the worker starts the
// music. This covers a folder that passes the first check and fails the second.
TEST_F(BlockPlayTest, BackgroundThatCannotStartIsRecorded) {
  mediaFile("brief/one.mp3", "tone-440-1s.mp3");
  ASSERT_FALSE(queue(R"({"items":[{"track":1}],"gap_ds":1,"after_play":2,"bg_folder":"brief"})"));
  // Has to come after the block was accepted, because with the folder already empty the test would
  // not reach the worker's own failure.
  ASSERT_FALSE(fs::removeFile(fs::joinPath(media, "brief/one.mp3")));
  EXPECT_EQ(playThrough(), (std::vector<int64_t>{1}));
  // By now the call that queued the block has long returned without an error, so the status board
  // is where the worker's failure shows.
  ASSERT_TRUE(eventually([&] { return !app.board().status().error.empty(); }));
  EXPECT_EQ(app.board().status().error, "folder contains no supported audio files");
  EXPECT_FALSE(app.audio().MusicPlaying());
}

TEST_F(BlockPlayTest, PriorityBlockGoesAheadOfQueuedVoice) {
  // Uses the entry points that take a whole document, unlike the other tests, which queue a typed
  // block through the fixture.
  ASSERT_FALSE(playScheduleBlock(app.settings(), app.playback(),
                                 doc(R"({"items":[{"track":1},{"track":2}],"gap_ds":1})"),
                                 clock.now()));
  // Plays a tenth of a second of track 1 so that there is a clip to interrupt. playThrough starts
  // noting only after the priority block is in, so the 1 it reports is the clip's second start.
  output.pull(4410);
  ASSERT_FALSE(playPriorityBlock(app.settings(), app.playback(),
                                 doc(R"({"items":[{"track":9}],"gap_ds":1})"), clock.now()));
  // The interrupted clip plays again from its start after the priority one.
  EXPECT_EQ(playThrough(), (std::vector<int64_t>{9, 1, 2}));
}

}  // namespace
}  // namespace bv
