// How soon an instant broadcast is heard on an idle agent. The agent's audio
// output is the real pull thread (startOutput) over a stand-in device that
// takes 441-frame periods (10 ms) at real time, as a shared-mode device
// would; the request goes through the route table as the broker hands it on.
//
//   BM_InstantToFirstSound  one broadcast of the 5.7-second speech MP3 of the
//                        test fixtures, framed by opening and closing tracks
//                        (the 1-second tone MP3), per iteration; voice is
//                        stopped before each, so the lead-in is 0. The time
//                        measured (manual time) runs from the 202 answer to
//                        the output period holding the block's first
//                        non-silent frame leaving Read, minus the lead-in
//                        the engine reports. Counters: request_ms (request
//                        sent to 202 answer: reading, three decodings,
//                        queueing), max_ms (the longest measured time).
//   BM_InstantDecode     the decoding alone that a request of that shape
//                        does: the two tracks from their files and the MP3
//                        from memory, each within the budget.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "api/control_api.h"
#include "audio/audio.h"
#include "audio/audio_output.h"
#include "audio/decode.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/http.h"
#include "core/ensure_config.h"
#include "core/voice_tracks.h"
#include "support/agent_parts.h"
#include "support/fixtures.h"
#include "support/tempdir.h"
#include "support/test_agent.h"

namespace {

using namespace bv;
using Steady = std::chrono::steady_clock;

constexpr size_t kPeriodFrames = 441;
constexpr auto kPeriod = std::chrono::microseconds(10000);

// What the device saw: the time the first non-silent period arrived once
// armed.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false;
  std::optional<Steady::time_point> heard;

  void saw(const uint8_t* pcm, size_t frames, Steady::time_point at) {
    std::lock_guard<std::mutex> g(mu);
    if (!armed || heard) return;
    if (std::any_of(pcm, pcm + frames * kOutputBytesPerFrame, [](uint8_t b) { return b != 0; })) {
      heard = at;
      cv.notify_all();
    }
  }
};

// Takes one period at a time at real time, like a device whose buffer is
// one period deep.
class PacedDevice : public OutputDevice {
 public:
  explicit PacedDevice(Probe& probe) : probe_(probe) {}
  size_t periodFrames() const override { return kPeriodFrames; }
  Error write(const uint8_t* pcm, size_t frames) override {
    Steady::time_point now = Steady::now();
    probe_.saw(pcm, frames, now);
    next_ = next_ == Steady::time_point{} ? now + kPeriod : std::max(next_ + kPeriod, now);
    std::this_thread::sleep_until(next_);
    return Error();
  }

 private:
  Probe& probe_;
  Steady::time_point next_{};
};

std::string fixtureBytes(const char* name) {
  return bvtest::readAll(bvtest::fixture(name));
}

struct Agent {
  bvtest::TempDir dir;
  Probe probe;
  bvtest::TestAgent app;
  std::string body;
  Error err;

  Agent() {
    std::string configPath = dir.file("config.dpapi");
    auto [cfg, cfgErr] = ensureConfig(configPath, "https://127.0.0.1:1");
    if (cfgErr) {
      err = cfgErr;
      return;
    }
    cfg.deviceNumber = "PC-AB12-CD34-EF56";  // enrolled: playback may be switched on
    AudioSink sink = [this](AudioReader& reader) {
      return startOutput(reader, [this]() -> Result<std::unique_ptr<OutputDevice>> {
        return {std::make_unique<PacedDevice>(probe), Error()};
      });
    };
    auto [a, appErr] = bvtest::buildAgent(configPath, "1.0.25", sink, cfg);
    if (appErr) {
      err = appErr;
      return;
    }
    app = std::move(a);
    if ((err = app.settings().setActive(true))) return;
    for (int64_t track : {3, 5}) {
      bvtest::writeAll(ttsTrackPath(cfg.dataDir, track).value(), fixtureBytes("tone-440-1s.mp3"));
    }
    body = R"({"mac":"bench","times":1,"gap_ds":0,"files":[")" +
           base64Encode(fixtureBytes("speech-44100-stereo.mp3")) + "\"]}";
  }

  int post() {
    auto [r, reqErr] = http::newRequest("POST", "/api/v1/mp3/instant", body);
    if (reqErr) return 0;
    http::ReplyCollector rec;
    Device device{app.settings(), app.board(), app.playback(), app.clock()};
    serveControl(device, rec, r);
    return rec.status();
  }
};

void BM_InstantToFirstSound(benchmark::State& state) {
  Agent agent;
  if (agent.err) {
    state.SkipWithError(agent.err.message().c_str());
    return;
  }
  double requestSeconds = 0, maxSeconds = 0;
  for (auto _ : state) {
    agent.app.audio().StopVoiceAll();
    {
      std::lock_guard<std::mutex> g(agent.probe.mu);
      agent.probe.armed = true;
      agent.probe.heard.reset();
    }
    Steady::time_point sent = Steady::now();
    int status = agent.post();
    Steady::time_point answered = Steady::now();
    if (status != 202) {
      state.SkipWithError(("mp3/instant answered " + std::to_string(status)).c_str());
      return;
    }
    double leadIn = static_cast<double>(agent.app.audio().counters().gapFrames) / kOutputRate;
    std::unique_lock<std::mutex> lock(agent.probe.mu);
    if (!agent.probe.cv.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return agent.probe.heard.has_value(); })) {
      state.SkipWithError("the broadcast was never heard");
      return;
    }
    double heard = std::chrono::duration<double>(*agent.probe.heard - answered).count() - leadIn;
    agent.probe.armed = false;
    lock.unlock();
    state.SetIterationTime(std::max(heard, 0.0));
    requestSeconds += std::chrono::duration<double>(answered - sent).count();
    maxSeconds = std::max(maxSeconds, heard);
  }
  state.counters["request_ms"] =
      benchmark::Counter(requestSeconds * 1000, benchmark::Counter::kAvgIterations);
  state.counters["max_ms"] = maxSeconds * 1000;
}
BENCHMARK(BM_InstantToFirstSound)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_InstantDecode(benchmark::State& state) {
  std::string track = bvtest::fixture("tone-440-1s.mp3");
  std::string speech = fixtureBytes("speech-44100-stereo.mp3");
  for (auto _ : state) {
    int64_t budget = kInstantJobMaxBytes;
    for (int i = 0; i < 2; i++) {
      auto [clip, err] = decodeInstantPath(track, budget);
      if (err) {
        state.SkipWithError(err.message().c_str());
        return;
      }
      budget -= static_cast<int64_t>(clip->samples.size() * sizeof(Frame));
    }
    auto [clip, err] = decodeInstantMP3(speech, budget, "instant-1.mp3");
    if (err) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    benchmark::DoNotOptimize(clip);
  }
}
BENCHMARK(BM_InstantDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
