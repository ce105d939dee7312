/*
 * Builds a whole agent on a temporary configuration file and checks how volumes, activation, the
 * update window and the reported status move together. A test edits cfg, calls build() with an
 * output callback that succeeds, fails or counts its calls, then changes settings through
 * app.settings(). The effect is read back from the settings, the engine, the status board and the
 * stored file. Several tests spoil that file first, to see what a failed save leaves behind.
 */
#include "playback/playback.h"

#include <chrono>
#include <future>
#include <memory>

#include "base/fs.h"
#include "base/strings.h"
#include "gtest/gtest.h"
#include "support/configured_test.h"
#include "support/fake_clock.h"
#include "support/playback_access.h"
#include "support/tempdir.h"
#include "support/test_agent.h"

namespace bv {
namespace {

using namespace std::chrono;

// The agent's parts and its playback as the agent wires them: the
// settings, the output and the status reach the engine through the playback.
class PlaybackTest : public bvtest::ConfiguredTest {
 protected:
  // The ASSERT inside ends only this helper, not the calling test. The sink stands in for the
  // audio device: its call is the moment the output is opened.
  void build(AudioSink sink = nullptr) {
    // The old agent goes before the new one is built on the same path, so the two never overlap.
    app.reset();
    auto [a, err] = bvtest::buildAgent(path, "1.0.25", std::move(sink), cfg, clock);
    ASSERT_FALSE(err) << err.message();
    app = std::move(a);
  }

  AudioEngine& audio() { return app.audio(); }

  // Makes every later save fail: a file that cannot be verified is never
  // replaced.
  void breakStore() { bvtest::writeAll(path, "not a configuration"); }

  // Midnight UTC, 1767225600 seconds after the epoch; the status test expects it in milliseconds
  // as updated_at.
  bvtest::FakeClock clock{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}};
  // Declared after the clock, so it is destroyed before the clock it was built with.
  bvtest::TestAgent app;
};

TEST_F(PlaybackTest, ConstructionCreatesFoldersAndStartsInactive) {
  cfg.active = true;  // a standalone agent always starts inactive
  build([](AudioReader&) -> Result<AudioCloseFunc> {
    ADD_FAILURE() << "output started for an inactive agent";
    return {nullptr, Error()};
  });
  for (const char* sub :
       {"data", "data/tracks", "data/media/Music", "data/media/Chime", "data/media/WhiteNoise"}) {
    EXPECT_TRUE(fs::isDir(dir.file(sub))) << sub;
  }
  EXPECT_FALSE(app.settings().isActive());
  EXPECT_FALSE(audio().enabled());
  EXPECT_EQ(app.settings().requireActive().message(),
            "PC agent inactive; playback requests are disabled");
  EXPECT_EQ(app.settings().bootstrapStatus(), "waiting for server");
  EXPECT_EQ(app.board().status().updateStatus, "not_configured");
  auto v = audio().volumes();
  EXPECT_EQ(v.tts, 80);
  EXPECT_EQ(v.duck, 128);
}

// A failing device does not fail the build: build() still succeeds, the agent comes up inactive,
// and the cause is left in the status.
TEST_F(PlaybackTest, LegacyActiveConfigurationStartsOutputAndReportsItsFailure) {
  cfg.standalone = false;
  cfg.active = true;
  int starts = 0;
  build([&](AudioReader&) -> Result<AudioCloseFunc> {
    starts++;
    return Error::make("no device");
  });
  EXPECT_EQ(starts, 1);
  EXPECT_FALSE(app.settings().isActive());
  EXPECT_EQ(app.board().status().error, "audio output initialization: no device");
}

TEST_F(PlaybackTest, SetVolumesValidatesSavesAndTellsTheEngine) {
  build();
  struct Case {
    int64_t tts, music, duck;
    // Accepted rows sit on the limits and refused rows one step outside, each with a single bad
    // value, so every limit is tested by itself.
    bool ok;
  } cases[] = {{100, 100, 255, true},
               {101, 0, 0, false},
               {0, -1, 0, false},
               {0, 0, 256, false},
               {0, 0, 0, true}};
  for (const auto& c : cases) {
    // Taken anew for each row, because an accepted row changes the record. For {0, -1, 0} the
    // valid tts and duck values must not be applied either.
    Config before = app.settings().config();
    Error err = app.settings().setVolumes(c.tts, c.music, c.duck);
    if (!c.ok) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), "tts_vol and mp3_vol must be 0..100; duck_vol must be 0..255");
      EXPECT_EQ(app.settings().config(), before);
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    // Read from the file, not from memory, to show that the change was stored before success was
    // reported.
    auto [stored, loadErr] = loadConfig(path);
    ASSERT_FALSE(loadErr) << loadErr.message();
    EXPECT_EQ(stored.ttsVolume, c.tts);
    EXPECT_EQ(stored.duckVolume, c.duck);
    auto v = audio().volumes();
    EXPECT_EQ(v.tts, c.tts);
    EXPECT_EQ(v.music, c.music);
    EXPECT_EQ(v.duck, c.duck);
  }
}

TEST_F(PlaybackTest, FailedSaveChangesNothing) {
  build();
  breakStore();
  // Read after breakStore(), so the comparison below expects the spoiled text itself to survive
  // the failed saves.
  std::string fileBefore = bvtest::readAll(path);
  Config before = app.settings().config();
  auto engineBefore = audio().volumes();

  EXPECT_TRUE(app.settings().setVolumes(10, 20, 30));
  EXPECT_TRUE(app.settings().setWNVolume(NoiseLayer::kWN2, 5));
  EXPECT_TRUE(app.settings().setWNVolume(NoiseLayer::kWN, 5));
  EXPECT_TRUE(app.settings().updateWindow(100, 200));

  EXPECT_EQ(app.settings().config(), before);
  EXPECT_EQ(bvtest::readAll(path), fileBefore);
  auto engineAfter = audio().volumes();
  EXPECT_EQ(engineAfter.tts, engineBefore.tts);
  EXPECT_EQ(engineAfter.wn2, engineBefore.wn2);
  EXPECT_EQ(engineAfter.wn, engineBefore.wn);
}

TEST_F(PlaybackTest, WhiteNoiseVolumesPickTheirField) {
  build();
  EXPECT_EQ(app.settings().setWNVolume(NoiseLayer::kWN2, 101).message(),
            "WhiteNoise volume must be 0..100");
  // The two layers get different values, so a mix-up of the fields would show.
  ASSERT_FALSE(app.settings().setWNVolume(NoiseLayer::kWN2, 7));
  ASSERT_FALSE(app.settings().setWNVolume(NoiseLayer::kWN, 9));
  EXPECT_EQ(app.settings().config().wn2Volume, 7);
  EXPECT_EQ(app.settings().config().wnVolume, 9);
  EXPECT_EQ(audio().volumes().wn2, 7);
  EXPECT_EQ(audio().volumes().wn, 9);
  AgentStatus s = app.board().status();
  EXPECT_EQ(s.wn2Volume, 7);
  EXPECT_EQ(s.wnVolume, 9);
}

TEST_F(PlaybackTest, UpdateWindowRules) {
  build();
  // Equal ends, an end one past the last minute 1439, and a start below 0.
  for (auto [s, e] : {std::pair<int64_t, int64_t>{600, 600}, {0, 1440}, {-1, 5}}) {
    EXPECT_EQ(app.settings().updateWindow(s, e).message(),
              "start_minute and end_minute must be distinct values from 0 to 1439");
  }
  // From 23:00 to 01:00, across midnight. The end is exclusive: 119 minutes after 23:00 is 00:59
  // and open, 120 minutes is 01:00 and closed.
  ASSERT_FALSE(app.settings().updateWindow(1380, 60));
  TimePoint kst2300 = sys_days{2026y / 12 / 14} + hours(14);  // 23:00 KST
  EXPECT_TRUE(app.gate().updateWindowOpen(kst2300));
  EXPECT_TRUE(app.gate().updateWindowOpen(kst2300 + minutes(119)));
  EXPECT_FALSE(app.gate().updateWindowOpen(kst2300 + minutes(120)));
  // An automatic check arms only in the window; a manual one at any time.
  auto armInWindow = [&](TimePoint t) {
    // The && keeps armUpdate() from running outside the window. The refused try at 02:00 therefore
    // arms nothing, and the manual call after it can succeed.
    return app.gate().updateWindowOpen(t) && app.playback().armUpdate();
  };
  EXPECT_FALSE(armInWindow(kst2300 + hours(3)));
  EXPECT_TRUE(app.playback().armUpdate());
  // The window is open here, so the refusal can only come from the update already being armed.
  EXPECT_FALSE(armInWindow(kst2300)) << "armed twice";
}

TEST_F(PlaybackTest, SetActiveRules) {
  int starts = 0;
  auto sink = [&](AudioReader&) -> Result<AudioCloseFunc> {
    starts++;
    return {[] { return Error(); }, Error()};
  };
  build(sink);
  Error err = app.settings().setActive(true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "PC device number is pending; audio remains inactive");
  EXPECT_FALSE(audio().enabled());
  EXPECT_EQ(starts, 0);

  // With a device number the agent activates, the output starts once.
  cfg.deviceNumber = "PC-AB12-CD34-EF56";
  ASSERT_FALSE(saveConfig(path, cfg));
  build(sink);
  ASSERT_FALSE(app.settings().setActive(true));
  // Activating again succeeds without opening the output a second time; starts counts over both
  // builds.
  ASSERT_FALSE(app.settings().setActive(true));
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(audio().enabled());
  EXPECT_TRUE(loadConfig(path).value().active);
  EXPECT_EQ(app.settings().bootstrapStatus(), "registered; audio inactive");

  // A standalone agent is silenced even when the change cannot be stored.
  breakStore();
  // The call reports the failed save, yet the output is already off.
  EXPECT_TRUE(app.settings().setActive(false));
  EXPECT_FALSE(audio().enabled());
  EXPECT_FALSE(app.settings().isActive());
}

// Opening the device can take seconds: meanwhile the status (a reader of
// the application's lock) must still answer, so the first opening happens
// outside the write lock.
TEST_F(PlaybackTest, TheFirstDeviceOpeningIsNotUnderTheWriteLock) {
  cfg.deviceNumber = "PC-AB12-CD34-EF56";
  ASSERT_FALSE(saveConfig(path, cfg));
  // Set only after build() returns. The sink uses it, which works because this inactive agent
  // opens no output until setActive(true).
  Settings* agent = nullptr;
  // Kept outside the sink because the future of std::async waits in its destructor. Inside, a
  // blocked reader would hang the opening instead of failing the test after five seconds.
  std::future<bool> probe;
  bool answered = false;
  build([&](AudioReader&) -> Result<AudioCloseFunc> {
    probe = std::async(std::launch::async, [&] { return agent->isActive(); });
    answered = probe.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    return {[] { return Error(); }, Error()};
  });
  agent = &app.settings();
  ASSERT_FALSE(app.settings().setActive(true));
  EXPECT_TRUE(answered);
  EXPECT_FALSE(probe.get());  // read while the output was opening
  EXPECT_TRUE(app.settings().isActive());

  // A failed opening is reported as before and changes nothing.
  cfg.active = false;
  ASSERT_FALSE(saveConfig(path, cfg));
  build([&](AudioReader&) -> Result<AudioCloseFunc> { return Error::make("no device"); });
  EXPECT_EQ(app.settings().setActive(true).message(), "audio output initialization: no device");
  EXPECT_FALSE(app.settings().isActive());
  EXPECT_EQ(app.board().status().error, "audio output initialization: no device");
}

// The opposite of the standalone case: when the change cannot be stored, the agent stays active
// and audible.
TEST_F(PlaybackTest, LegacyDeactivationFailingToSaveKeepsPlaying) {
  cfg.standalone = false;
  cfg.active = true;
  ASSERT_FALSE(saveConfig(path, cfg));
  build([](AudioReader&) -> Result<AudioCloseFunc> { return {[] { return Error(); }, Error()}; });
  ASSERT_TRUE(app.settings().isActive());
  breakStore();
  EXPECT_TRUE(app.settings().setActive(false));
  EXPECT_TRUE(app.settings().isActive());
  EXPECT_TRUE(audio().enabled());
}

TEST_F(PlaybackTest, StatusPrefersTheAgentErrorAndKeepsMemberOrder) {
  build();
  app.board().setUpdateError(Error::make("update failed"));
  EXPECT_EQ(app.board().status().error, "update failed");
  EXPECT_EQ(app.board().status().updateStatus, "error");
  app.board().setError(Error::make("agent failed"));
  EXPECT_EQ(app.board().status().error, "agent failed");
  app.board().setError(Error());
  app.board().setUpdateError(Error());
  // Clearing the update error empties the error text but leaves the update status at "error",
  // which the JSON below also expects.
  EXPECT_EQ(app.board().status().updateStatus, "error");

  // Compared as exact text, so member order counts. The sd and wn2 objects each appear twice,
  // nested and again as sd_state and wn2_state.
  std::string sd =
      R"({"auto_play":false,"auto_play_folder":"","auto_play_mode":"sequential","file":"",)"
      R"("folder":"","paused":false,"playing":false,"playing_file":"","playing_folder":"",)"
      R"("position":0,"sd_present":true,"state":"idle","total":0,"volume":70})";
  std::string wn2 = R"({"folder":"","playing":false,"state":"stopped","updated_at":1767225600000})";
  std::string want = R"({"online":true,"version":"1.0.25","music":false,"voice":false,)"
                     R"("active":false,"connected":false,"error":"","tts_vol":80,"mp3_vol":70,)"
                     R"("duck_vol":128,"update_status":"error","sd":{"present":true,"state":)" +
                     sd + R"(},"wn2":)" + wn2 + R"(,"sd_present":true,"sd_state":)" + sd +
                     R"(,"wn2_state":)" + wn2 + R"(,"wn_volume":100,"wn2_volume":100})";
  EXPECT_EQ(app.board().status().toJSON(), want);
}

}  // namespace
}  // namespace bv
