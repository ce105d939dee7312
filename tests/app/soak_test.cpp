// Everything that runs at once in an agent, together for a while: the audio
// output's pull thread at full speed, several clients whose device-API
// requests the broker serves one at a time, the scheduler on a clock that
// runs minutes in milliseconds with blocks that play, instant broadcasts
// started and stopped, and the update's arming and disarming. Under
// ThreadSanitizer this shows state touched outside its lock; everywhere it
// checks that every request is answered as it may be and that the parts
// did their work.
//
// BV_SOAK_SECONDS  how long the parts run together (default 10).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/control_api.h"
#include "audio/audio.h"
#include "audio/audio_output.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "core/ensure_config.h"
#include "core/voice_tracks.h"
#include "gtest/gtest.h"
#include "remote/broker.h"
#include "schedule/block_play.h"
#include "schedule/schedule.h"
#include "support/agent_parts.h"
#include "support/fake_clock.h"
#include "support/fixtures.h"
#include "support/servers.h"
#include "support/soak.h"
#include "support/tempdir.h"
#include "support/test_agent.h"
#include "update/update_check.h"

namespace bv {
namespace {

using namespace std::chrono_literals;

// An output device that takes every period at once: the pull thread pulls
// the engine as fast as it can mix. It counts what it was given.
class GreedyDevice : public OutputDevice {
 public:
  GreedyDevice(std::atomic<int64_t>& frames, std::atomic<int64_t>& loud)
      : frames_(frames), loud_(loud) {}
  size_t periodFrames() const override { return 441; }
  Error write(const uint8_t* pcm, size_t frames) override {
    frames_ += static_cast<int64_t>(frames);
    for (size_t i = 0; i < frames * 4; ++i) {
      if (pcm[i] != 0) {
        ++loud_;  // a period that was not silent
        break;
      }
    }
    return Error();
  }

 private:
  std::atomic<int64_t>& frames_;
  std::atomic<int64_t>& loud_;
};

// One request of the clients; besides its status of success it may be
// answered with one of the refusals the other parts make possible.
struct ClientRequest {
  const char* method;
  const char* path;
  std::string body;
  const char* answered = "200";  // the status of success
};

// The broker's connection thread: requests from every client served one at
// a time, in the order they came, as the agent serves its one connection.
class SerialBroker {
 public:
  explicit SerialBroker(http::Handler serve) : serve_(std::move(serve)) {}
  BrokerMessage serve(const BrokerMessage& req) {
    std::lock_guard<std::mutex> g(mu_);
    return dispatchBrokerRequest(serve_, req);
  }

 private:
  std::mutex mu_;
  http::Handler serve_;
};

TEST(Soak, AgentPartsRunTogetherAndEveryRequestIsAnswered) {
  const auto duration = std::chrono::seconds(bvtest::settingFromEnvironment("BV_SOAK_SECONDS", 10));
  bvtest::TempDir dir;
  const std::string path = dir.file("config.dpapi");
  auto configured = ensureConfig(path, bvtest::kClosedServer);
  ASSERT_FALSE(configured.err) << configured.err.message();
  Config cfg = configured.value();
  cfg.deviceNumber = "PC-AB12-CD34-EF56";  // an enrolled PC may be switched on

  // Voice tracks 1 to 5 (3, 4 and 5 frame instant broadcasts), a chime and
  // a music folder of two tracks.
  const std::string speech = bvtest::readAll(bvtest::fixture("speech-44100-mono.mp3"));
  const std::string tone = bvtest::readAll(bvtest::fixture("tone-440-1s.mp3"));
  ASSERT_FALSE(fs::mkdirAll(tracksFolder(cfg.dataDir)));
  for (int t = 1; t <= 5; ++t) {
    bvtest::writeAll(ttsTrackPath(cfg.dataDir, t).value(), t % 2 == 1 ? speech : tone);
  }
  for (const char* folder : {"Chime", "Music"}) {
    ASSERT_FALSE(fs::mkdirAll(fs::joinPath(cfg.mediaDir, folder)));
  }
  bvtest::writeAll(fs::joinPath(cfg.mediaDir, "Chime/ding.wav"),
                   bvtest::readAll(bvtest::fixture("tone-440-1s.wav")));
  bvtest::writeAll(fs::joinPath(cfg.mediaDir, "Music/a.mp3"), tone);
  bvtest::writeAll(fs::joinPath(cfg.mediaDir, "Music/b.wav"),
                   bvtest::readAll(bvtest::fixture("silence-1s.wav")));

  // Minutes pass in milliseconds: a second every half millisecond.
  bvtest::FakeClock clock(std::chrono::sys_days{std::chrono::year{2025} / 3 / 5} + 0h);
  std::atomic<int64_t> framesOut{0}, loudPeriods{0};
  AudioSink greedy = [&](AudioReader& reader) {
    return startOutput(
        reader,
        [&]() -> Result<std::unique_ptr<OutputDevice>> {
          return {std::make_unique<GreedyDevice>(framesOut, loudPeriods), Error()};
        },
        monotonicClock());
  };
  auto built = bvtest::buildAgent(path, "1.0.25", greedy, cfg, clock);
  ASSERT_FALSE(built.err) << built.err.message();
  bvtest::TestAgent app = std::move(built).value();
  ASSERT_FALSE(app.settings().setActive(true));

  // The scheduler: two blocks due every minute (all 1,440 start times), one
  // that leaves music playing after it until 10:00, one that plays over it.
  std::string minutes;
  for (int m = 0; m < 1440; ++m) minutes += (m > 0 ? "," : "") + std::to_string(m);
  const std::string schedule =
      R"({"enable":true,"blocks":[)"
      R"({"name":"with music","repeat":2,"start_hour":0,"start_min":0,"extra_times":[)" +
      minutes +
      R"(],"items":[{"type":"tts","tts_track":1},{"type":"chime"}],"gap_ds":5,)"
      R"("after_play":2,"bg_folder":"Music","bg_stop_hour":10,"bg_stop_min":0},)"
      R"({"name":"over it","repeat":2,"start_hour":0,"start_min":0,"extra_times":[)" +
      minutes + R"(],"items":[{"type":"tts","tts_track":1}],"after_play":3}]})";
  ScheduleRunner runner(app.settings(), app.board(), app.clock(), defaultScheduleDocument());
  ASSERT_FALSE(runner.Save(schedule));
  std::atomic<int> blocksQueued{0};
  std::mutex refusedMu;
  std::map<std::string, int> blockRefusals;
  runner.setVoiceBusy([&app] { return app.playback().voiceBusy(); });
  runner.setQueueBlock([&](const ScheduleBlock& block, size_t, TimePoint minute) {
    Error err = queueBlockAt(app.settings(), app.playback(), block, BlockPlace::kBehind, minute);
    if (err) {
      std::lock_guard<std::mutex> g(refusedMu);
      ++blockRefusals[err.message()];
    } else {
      ++blocksQueued;
    }
    return err;
  });

  // The clients' requests.
  const std::string instant =
      R"({"mac":"soak","times":1,"gap_ds":2,"files":[")" + base64Encode(tone) + R"("]})";
  const std::vector<ClientRequest> requests = {
      {"GET", "/api/v1/pc/status", ""},
      {"GET", "/api/v1/mp3/status", ""},
      {"GET", "/api/v1/sd/status", ""},
      {"POST", "/api/v1/pc/volume", R"({"tts_vol":80,"mp3_vol":60,"duck_vol":100})"},
      {"POST", "/api/v1/mp3/play-track", R"({"track":2})"},
      {"POST", "/api/v1/mp3/stop", "{}"},
      {"POST", "/api/v1/sd/autoplay", R"({"folder":"Music","mode":"random"})"},
      {"POST", "/api/v1/sd/next", "{}"},
      {"POST", "/api/v1/mp3/instant", instant, "202"},
      {"POST", "/api/v1/broadcast/stop", "{}"},
      {"GET", "/api/v1/esp/audio-sched", ""},
      {"POST", "/api/v1/esp/audio-sched", schedule},
      {"POST", "/api/v1/esp/mp3-track-name", R"({"track_no":2,"name":"tone"})"},
      {"GET", "/api/v1/esp/mp3-tracks", ""},
  };
  // The refusals the other parts make possible: the engine armed for the
  // update, the voice queue full, instant broadcasts overtaken or too many,
  // no playlist to step in (a stop came first).
  const std::set<std::string> expectedRefusals = {
      errAudioInactive().message(), errVoiceQueueFull().message(), errInstantInactive().message(),
      errInstantQueueFull().message(), "music playlist is empty"};

  Device device{app.settings(), app.board(), app.playback(), app.clock(), &runner, nullptr};
  SerialBroker broker(
      [&device](http::ReplyWriter& w, http::Request& r) { serveControl(device, w, r); });
  auto [ctx, cancel] = withCancel(Context());
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;

  // The clock: a second every half millisecond of real time (however long
  // a short sleep lasts here), timers firing on this thread as they come
  // due.
  std::atomic<int64_t> simulatedSeconds{0};
  std::thread clockDriver([&] {
    const auto begun = std::chrono::steady_clock::now();
    while (!stop) {
      const int64_t due = (std::chrono::steady_clock::now() - begun) / 500us;
      while (simulatedSeconds < due && !stop) {
        clock.advance(1s);
        ++simulatedSeconds;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  threads.push_back(std::thread([&runner, c = ctx] { runner.Run(c); }));

  // The update: waits for the voice to end, arms, pauses music as the
  // installer does, then disarms as after a failed hand-over.
  std::atomic<int> armings{0}, blockVoiceSeen{0};
  std::map<std::string, int> armRefusals;
  threads.push_back(std::thread([&, c = ctx] {
    while (!stop) {
      auto [waitCtx, cancelWait] = withTimeout(c, 50ms);
      Error err =
          waitForUpdateInstallReady(waitCtx, app.gate(), app.playback(), {clock, clock}, 1s, true);
      cancelWait();
      if (err) {
        if (!is(err, errCanceled()) && !is(err, errDeadlineExceeded()))
          ++armRefusals[err.message()];
        continue;
      }
      ++armings;
      AudioEngine& audio = app.audio();
      bool paused = audio.MusicPlaying();
      if (paused) audio.PauseMusic();
      std::this_thread::sleep_for(2ms);
      audio.DisarmUpdate();
      if (paused) audio.PauseMusic();
      // Between the armings, what the voice plays.
      for (int i = 0; i < 20 && !stop; ++i) {
        if (audio.VoiceInfo().track == 1) ++blockVoiceSeen;
        std::this_thread::sleep_for(1ms);
      }
    }
  }));

  // Three clients, each its own mix of the requests.
  constexpr int kClients = 3;
  std::atomic<int> answered{0}, ok{0}, expectedRefused{0};
  std::map<std::string, int> unexpected[kClients];
  std::map<std::string, int> refusalsByText[kClients];
  for (int client = 0; client < kClients; ++client) {
    threads.push_back(std::thread([&, client] {
      std::mt19937 rng(static_cast<unsigned>(client) + 1);
      std::uniform_int_distribution<size_t> pick(0, requests.size() - 1);
      for (int n = 0; !stop; ++n) {
        const ClientRequest& req = requests[pick(rng)];
        const std::string id = std::to_string(client) + "-" + std::to_string(n);
        BrokerMessage resp = broker.serve({"request",
                                           id,
                                           req.method,
                                           req.path,
                                           "",
                                           req.body.empty() ? "" : "application/json",
                                           base64Encode(req.body),
                                           {}});
        ++answered;
        if (resp.type != "response" || resp.id != id || !resp.status) {
          ++unexpected[client][std::string(req.path) + ": no response"];
          continue;
        }
        if (*resp.status == req.answered) {
          ++ok;
          continue;
        }
        std::string text = base64Decode(resp.body).value();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        if (expectedRefusals.count(text) > 0) {
          ++expectedRefused;
          ++refusalsByText[client][text];
        } else {
          ++unexpected[client][std::string(req.path) + ": " + *resp.status + " " + text];
        }
      }
    }));
  }

  std::this_thread::sleep_for(duration);
  stop = true;
  cancel();
  for (std::thread& t : threads) t.join();
  clockDriver.join();
  EXPECT_FALSE(app.audio().Close());

  std::printf(
      "soak: %lld s simulated in %lld s; %lld frames pulled (%lld loud periods); %d requests "
      "answered, %d ok, %d refused as expected; %d blocks queued; %d armings; block voice seen "
      "%d times\n",
      static_cast<long long>(simulatedSeconds.load()), static_cast<long long>(duration.count()),
      static_cast<long long>(framesOut.load()), static_cast<long long>(loudPeriods.load()),
      answered.load(), ok.load(), expectedRefused.load(), blocksQueued.load(), armings.load(),
      blockVoiceSeen.load());
  for (const auto& [text, n] : blockRefusals)
    std::printf("  block refused %d times: %s\n", n, text.c_str());
  for (const auto& [text, n] : armRefusals)
    std::printf("  arming refused %d times: %s\n", n, text.c_str());
  for (int client = 0; client < kClients; ++client) {
    for (const auto& [text, n] : refusalsByText[client]) {
      std::printf("  client %d refused %d times: %s\n", client, n, text.c_str());
    }
    for (const auto& [reply, n] : unexpected[client]) {
      ADD_FAILURE() << "client " << client << ": " << n << " unexpected replies " << reply;
    }
  }
  EXPECT_GT(framesOut.load(), 0);
  EXPECT_GT(loudPeriods.load(), 0);
  EXPECT_GT(ok.load(), 0);
  EXPECT_GT(blocksQueued.load(), 0);
  EXPECT_GT(armings.load(), 0);
  EXPECT_GT(simulatedSeconds.load(), 120) << "the scheduler's clock hardly moved";
}

}  // namespace
}  // namespace bv
