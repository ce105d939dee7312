/*
 * Exercises the agent's application object against a configuration file in a temporary folder,
 * with a fake clock and, where output matters, a callable standing in for the audio device. Tests
 * adjust cfg before building the application and then compare what it reports with the audio
 * engine's state and the stored file, because an accepted change must reach them together. The
 * callables count, delay or fail the opening of the output. Where a failing save is wanted, the
 * stored file is spoiled only after the application has been built.
 */
#include "core/application.h"

#include <chrono>
#include <future>

#include "base/fs.h"
#include "base/strings.h"
#include "core/ensure_config.h"
#include "gtest/gtest.h"
#include "support/configured_test.h"
#include "support/fake_clock.h"
#include "support/servers.h"
#include "support/tempdir.h"

namespace bv {
namespace {

using namespace std::chrono;

TEST(UpdateWindowContains, UsesKoreaTimeAndHalfOpenWindows) {
  // 2026-12-15 00:00 KST is 2026-12-14 15:00 UTC.
  TimePoint midnightKst = sys_days{2026y / 12 / 14} + hours(15);
  auto at = [&](int h, int m) { return midnightKst + hours(h) + minutes(m); };
  // 240..300 means 04:00 to 05:00, so 04:59 (minute 299) is inside and 05:00 is outside. 1380..60
  // runs past midnight: 23:00 and 00:59 are inside, 01:00 is not. Equal ends give an empty window,
  // and a bound outside 0..1439, such as 1440 or -1, gives a window that contains nothing.
  struct Case {
    int64_t start, end;
    int h, m;
    bool want;
  } cases[] = {
      {240, 300, 4, 0, true},   {240, 300, 4, 59, true},   {240, 300, 5, 0, false},
      {240, 300, 3, 59, false}, {1380, 60, 23, 0, true},   {1380, 60, 0, 59, true},
      {1380, 60, 1, 0, false},  {1380, 60, 22, 59, false}, {600, 600, 10, 0, false},
      {0, 1440, 0, 0, false},   {-1, 10, 0, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updateWindowContains(c.start, c.end, at(c.h, c.m)), c.want)
        << c.start << ".." << c.end << " at " << c.h << ":" << c.m;
  }
}

class AppTest : public bvtest::ConfiguredTest {
 protected:
  std::unique_ptr<Application> build(AudioSink sink = nullptr) {
    auto [app, err] = newApplicationWithSink(path, "1.0.25", std::move(sink), cfg, clock);
    EXPECT_FALSE(err) << err.message();
    // The move is needed: app is a structured binding, which a return statement does not move from
    // by itself, and a unique_ptr cannot be copied. If construction failed, the caller gets
    // whatever pointer came with the error.
    return std::move(app);
  }

  // Makes every later save fail: a file that cannot be verified is never
  // replaced.
  void breakStore() { bvtest::writeAll(path, "not a configuration"); }

  // Starts at 2026-01-01 00:00 UTC, which is 1767225600000 ms, the updated_at value expected in
  // the status JSON further down.
  bvtest::FakeClock clock{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}};
};

TEST_F(AppTest, ConstructionCreatesFoldersAndStartsInactive) {
  cfg.active = true;  // a standalone agent always starts inactive
  // The failure is raised inside the callable, so an unwanted opening is reported even if the
  // application ends up inactive afterwards.
  auto app = build([](AudioReader&) -> Result<AudioCloseFunc> {
    ADD_FAILURE() << "output started for an inactive agent";
    return {nullptr, Error()};
  });
  for (const char* sub :
       {"data", "data/tracks", "data/media/Music", "data/media/Chime", "data/media/WhiteNoise"}) {
    EXPECT_TRUE(fs::isDir(dir.file(sub))) << sub;
  }
  EXPECT_FALSE(app->isActive());
  EXPECT_FALSE(app->audio().enabled());
  EXPECT_EQ(app->requireActive().message(), "PC agent inactive; playback requests are disabled");
  EXPECT_EQ(app->bootstrapStatus(), "waiting for server");
  EXPECT_EQ(app->status().updateStatus, "not_configured");
  auto v = app->audio().volumes();
  EXPECT_EQ(v.tts, 80);
  EXPECT_EQ(v.duck, 128);
}

TEST_F(AppTest, ConstructionFailsWhenAFolderCannotBeCreated) {
  // A regular file stands where the data folder should be, so creating the folder must fail. The
  // factory is called directly because build() expects success.
  bvtest::writeAll(dir.file("blocker"), "x");
  cfg.dataDir = dir.file("blocker");
  auto [app, err] = newApplicationWithSink(path, "1.0.25", nullptr, cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("create required folder " + quote(dir.file("blocker")) + ": ", 0),
            0u)
      << err.message();
}

TEST_F(AppTest, LegacyActiveConfigurationStartsOutputAndReportsItsFailure) {
  // Without standalone the stored active flag is honoured, so construction itself opens the
  // output. A failing device does not fail the construction: the agent comes up inactive and keeps
  // the reason in its status.
  cfg.standalone = false;
  cfg.active = true;
  int starts = 0;
  auto app = build([&](AudioReader&) -> Result<AudioCloseFunc> {
    starts++;
    return Error::make("no device");
  });
  EXPECT_EQ(starts, 1);
  EXPECT_FALSE(app->isActive());
  EXPECT_EQ(app->status().error, "audio output initialization: no device");
}

TEST_F(AppTest, SetVolumesValidatesSavesAndTellsTheEngine) {
  auto app = build();
  // Each refused row has one value a single step beyond its limit: 101, -1 and 256. The accepted
  // rows sit on the limits themselves.
  struct Case {
    int64_t tts, music, duck;
    bool ok;
  } cases[] = {{100, 100, 255, true},
               {101, 0, 0, false},
               {0, -1, 0, false},
               {0, 0, 256, false},
               {0, 0, 0, true}};
  for (const auto& c : cases) {
    // Taken anew in each round, since the accepted first row has already changed the configuration
    // that the refused rows must leave alone.
    Config before = app->config();
    Error err = app->setVolumes(c.tts, c.music, c.duck);
    if (!c.ok) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), "tts_vol and mp3_vol must be 0..100; duck_vol must be 0..255");
      EXPECT_EQ(app->config(), before);
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    // Reading the file again shows that the values were stored, not only held in memory.
    auto [stored, loadErr] = loadConfig(path);
    ASSERT_FALSE(loadErr) << loadErr.message();
    EXPECT_EQ(stored.ttsVolume, c.tts);
    EXPECT_EQ(stored.duckVolume, c.duck);
    auto v = app->audio().volumes();
    EXPECT_EQ(v.tts, c.tts);
    EXPECT_EQ(v.music, c.music);
    EXPECT_EQ(v.duck, c.duck);
  }
}

TEST_F(AppTest, FailedSaveChangesNothing) {
  auto app = build();
  breakStore();
  // This is the spoiled text. It must still be there afterwards, because a file that cannot be
  // verified is not overwritten.
  std::string fileBefore = bvtest::readAll(path);
  Config before = app->config();
  auto engineBefore = app->audio().volumes();

  // All values in these four calls are within their ranges, so the failing save is the only reason
  // left for an error.
  EXPECT_TRUE(app->setVolumes(10, 20, 30));
  EXPECT_TRUE(app->setWNVolume(NoiseLayer::kWN2, 5));
  EXPECT_TRUE(app->setWNVolume(NoiseLayer::kWN, 5));
  EXPECT_TRUE(app->updateWindow(100, 200));

  EXPECT_EQ(app->config(), before);
  EXPECT_EQ(bvtest::readAll(path), fileBefore);
  // The engine must keep its old volumes too; otherwise the sound would differ from the
  // configuration after a refused change.
  auto engineAfter = app->audio().volumes();
  EXPECT_EQ(engineAfter.tts, engineBefore.tts);
  EXPECT_EQ(engineAfter.wn2, engineBefore.wn2);
  EXPECT_EQ(engineAfter.wn, engineBefore.wn);
}

TEST_F(AppTest, WhiteNoiseVolumesPickTheirField) {
  auto app = build();
  EXPECT_EQ(app->setWNVolume(NoiseLayer::kWN2, 101).message(), "WhiteNoise volume must be 0..100");
  // The two layers get different values, 7 and 9, so a mix-up of their fields would show in the
  // configuration, the engine or the status.
  ASSERT_FALSE(app->setWNVolume(NoiseLayer::kWN2, 7));
  ASSERT_FALSE(app->setWNVolume(NoiseLayer::kWN, 9));
  EXPECT_EQ(app->config().wn2Volume, 7);
  EXPECT_EQ(app->config().wnVolume, 9);
  EXPECT_EQ(app->audio().volumes().wn2, 7);
  EXPECT_EQ(app->audio().volumes().wn, 9);
  AgentStatus s = app->status();
  EXPECT_EQ(s.wn2Volume, 7);
  EXPECT_EQ(s.wnVolume, 9);
}

TEST_F(AppTest, UpdateWindowRules) {
  auto app = build();
  for (auto [s, e] : {std::pair<int64_t, int64_t>{600, 600}, {0, 1440}, {-1, 5}}) {
    EXPECT_EQ(app->updateWindow(s, e).message(),
              "start_minute and end_minute must be distinct values from 0 to 1439");
  }
  ASSERT_FALSE(app->updateWindow(1380, 60));
  TimePoint kst2300 = sys_days{2026y / 12 / 14} + hours(14);  // 23:00 KST
  EXPECT_TRUE(app->updateWindowOpen(kst2300));
  // 1380 to 60 lasts 120 minutes. Minute 119 is 00:59 and still open; minute 120 is 01:00 and
  // closed.
  EXPECT_TRUE(app->updateWindowOpen(kst2300 + minutes(119)));
  EXPECT_FALSE(app->updateWindowOpen(kst2300 + minutes(120)));
  // Three hours after 23:00 is 02:00, outside the window, so ordinary arming is refused. That
  // refusal does not use up the arming, since the forced call succeeds at the same time of day.
  // After it, even a moment inside the window is refused because the update is already armed.
  EXPECT_FALSE(app->armUpdateForInstall(kst2300 + hours(3), UpdateArming::kInWindow));
  EXPECT_TRUE(app->armUpdateForInstall(kst2300 + hours(3), UpdateArming::kForced));
  EXPECT_FALSE(app->armUpdateForInstall(kst2300, UpdateArming::kInWindow)) << "armed twice";
}

TEST_F(AppTest, SetActiveRules) {
  int starts = 0;
  auto sink = [&](AudioReader&) -> Result<AudioCloseFunc> {
    starts++;
    return {[] { return Error(); }, Error()};
  };
  auto app = build(sink);
  // The fixture's configuration has no device number yet. The count of zero below shows that this
  // is checked before the output is opened.
  Error err = app->setActive(true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "PC device number is pending; audio remains inactive");
  EXPECT_FALSE(app->audio().enabled());
  EXPECT_EQ(starts, 0);

  // With a device number the agent activates, the output starts once.
  cfg.deviceNumber = "PC-AB12-CD34-EF56";
  ASSERT_FALSE(saveConfig(path, cfg));
  app = build(sink);
  ASSERT_FALSE(app->setActive(true));
  // Activating an active agent succeeds without opening the output again, which the count of 1
  // confirms.
  ASSERT_FALSE(app->setActive(true));
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(app->audio().enabled());
  EXPECT_TRUE(loadConfig(path).value().active);
  EXPECT_EQ(app->bootstrapStatus(), "registered; audio inactive");

  // A standalone agent is silenced even when the change cannot be stored.
  breakStore();
  // The error is returned and the sound stops all the same. An agent that is not standalone
  // behaves the other way round and keeps playing when the change cannot be stored.
  EXPECT_TRUE(app->setActive(false));
  EXPECT_FALSE(app->audio().enabled());
  EXPECT_FALSE(app->isActive());
}

// Opening the device can take seconds: meanwhile the status (a reader of
// the application's lock) must still answer, so the first opening happens
// outside the write lock.
TEST_F(AppTest, TheFirstDeviceOpeningIsNotUnderTheWriteLock) {
  cfg.deviceNumber = "PC-AB12-CD34-EF56";
  ASSERT_FALSE(saveConfig(path, cfg));
  // The callable uses this pointer, which is set only after build() returns. That works because a
  // standalone agent does not open the output while it is being constructed.
  Application* agent = nullptr;
  // Kept outside the callable on purpose: the destructor of a future from std::async waits for its
  // task. Inside the callable it would block the opening for as long as the probe waits for the
  // lock, and the test would hang instead of failing.
  std::future<bool> probe;
  bool answered = false;
  auto app = build([&](AudioReader&) -> Result<AudioCloseFunc> {
    probe = std::async(std::launch::async, [&] { return agent->isActive(); });
    // If setActive held the write lock here, the probe could not read the state, the five seconds
    // would run out and answered would stay false.
    answered = probe.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    return {[] { return Error(); }, Error()};
  });
  agent = app.get();
  ASSERT_FALSE(app->setActive(true));
  EXPECT_TRUE(answered);
  // The probe saw false because the agent counts as active only once the opening has succeeded.
  EXPECT_FALSE(probe.get());  // read while the output was opening
  EXPECT_TRUE(app->isActive());

  // A failed opening is reported as before and changes nothing.
  cfg.active = false;
  ASSERT_FALSE(saveConfig(path, cfg));
  app = build([&](AudioReader&) -> Result<AudioCloseFunc> { return Error::make("no device"); });
  EXPECT_EQ(app->setActive(true).message(), "audio output initialization: no device");
  EXPECT_FALSE(app->isActive());
  EXPECT_EQ(app->status().error, "audio output initialization: no device");
}

TEST_F(AppTest, LegacyDeactivationFailingToSaveKeepsPlaying) {
  cfg.standalone = false;
  cfg.active = true;
  ASSERT_FALSE(saveConfig(path, cfg));
  auto app = build([](AudioReader&) -> Result<AudioCloseFunc> {
    return {[] { return Error(); }, Error()};
  });
  // The output has been running since construction, so the checks below show that it was left
  // alone, not that it was started again.
  ASSERT_TRUE(app->isActive());
  breakStore();
  EXPECT_TRUE(app->setActive(false));
  EXPECT_TRUE(app->isActive());
  EXPECT_TRUE(app->audio().enabled());
}

TEST_F(AppTest, StatusPrefersTheAgentErrorAndKeepsMemberOrder) {
  auto app = build();
  app->setUpdateError(Error::make("update failed"));
  EXPECT_EQ(app->status().error, "update failed");
  EXPECT_EQ(app->status().updateStatus, "error");
  app->setError(Error::make("agent failed"));
  EXPECT_EQ(app->status().error, "agent failed");
  // An empty error clears the agent's error. Clearing the update error in the same way leaves the
  // update status at "error", and the JSON below includes that.
  app->setError(Error());
  app->setUpdateError(Error());
  EXPECT_EQ(app->status().updateStatus, "error");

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
  // Compared as text, so the order of members counts. The sd and wn2 states each appear twice,
  // once nested and once under their own _state name.
  EXPECT_EQ(app->status().toJSON(), want);
}

TEST_F(AppTest, ServerSocketURL) {
  struct Case {
    const char* server;
    const char* want;
    const char* err;
  } cases[] = {
      {"https://example.com", "wss://example.com/api/v1/pc/agent", nullptr},
      {"https://example.com:8443/", "wss://example.com:8443/api/v1/pc/agent", nullptr},
      {"http://example.com", nullptr, "server_url must be an HTTPS origin"},
      {"https://example.com/x", nullptr, "server_url must be an origin, without a path"},
  };
  for (const auto& c : cases) {
    // The address is set before each build, and a bad one does not fail the construction: it is
    // refused only when the socket URL is asked for. A port is kept and a lone trailing slash is
    // dropped, while a longer path is refused.
    cfg.serverURL = c.server;
    auto app = build();
    auto [url, err] = app->serverSocketURL();
    if (c.want) {
      EXPECT_EQ(url, c.want);
    } else {
      EXPECT_EQ(err.message(), c.err);
    }
  }
}

}  // namespace
}  // namespace bv
