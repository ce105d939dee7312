// The pull of the mixer with all three layers sounding and voice ducking the
// music, next to plain copies of the same bytes, in one run:
//
//   BM_EngineRead        Read, one second of output (44,100 frames) per
//                        iteration, in 1,024-frame buffers as an output
//                        period would ask for it
//   BM_CopyMixedFrames   memcpy of the frames the mix reads in that second
//                        (three layers of 16-byte frames) into a buffer
//   BM_CopyOutputPCM     memcpy of the 176,400 output bytes of that second
//
// Counters: x_realtime (seconds of audio per second of CPU) and, for Read,
// allocs (heap allocations per second of audio; the steady pull makes none).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "audio/audio.h"

namespace {

std::atomic<int64_t> allocations{0};

}  // namespace

// Counts every heap allocation of the process. (The replacement pair below
// is matched; GCC cannot see that once delete is inlined.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace std::chrono_literals;

constexpr size_t kSecond = 44100;
constexpr size_t kPeriod = 1024;

bv::ClipRef noiseClip(const char* name, size_t frames, unsigned seed) {
  auto c = std::make_shared<bv::AudioClip>();
  c->name = name;
  c->samples.resize(frames);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> d(-0.5, 0.5);
  for (auto& f : c->samples) f = {d(rng), d(rng)};
  return c;
}

struct Layers {
  bv::ClipRef music = noiseClip("music.mp3", 60 * kSecond, 1);
  bv::ClipRef wn2 = noiseClip("rain.wav", 10 * kSecond, 2);
  bv::ClipRef voice = noiseClip("track1.mp3", 30 * kSecond, 3);
};

Layers& layers() {
  static Layers l;
  return l;
}

void readOneSecond(bv::AudioEngine& e, uint8_t* buf) {
  for (size_t done = 0; done < kSecond; done += kPeriod) {
    size_t frames = std::min(kPeriod, kSecond - done);
    benchmark::DoNotOptimize(e.Read(buf + done * 4, frames * 4));
  }
}

void BM_EngineRead(benchmark::State& state) {
  Layers& l = layers();
  auto engine = bv::newAudioEngineWithSink(bv::systemClock(), [&](const std::string& path) {
    return bv::Result<bv::ClipRef>{path == "music" ? l.music : l.wn2, bv::Error()};
  });
  engine->SetEnabled(true);
  engine->SetVolumes(80, 70, 128);
  engine->playSingleMusicForGeneration("music", bv::Repeat::kLoop, 0, bv::GenerationRule::kMoveOn);
  engine->playWN2ForGeneration("wn2", "WhiteNoise/rain.wav", 0, bv::GenerationRule::kMoveOn);
  // Far more voice than the run can play: voice stays active throughout.
  auto [gen, err] = engine->CurrentGeneration();
  for (int i = 0; i < 4000 && !err; i++) {
    engine->enqueueDecodedSequence({l.voice}, 0s, bv::VoicePlace::kBehind, gen, nullptr);
  }
  std::vector<uint8_t> buf(kSecond * 4);
  readOneSecond(*engine, buf.data());  // warm up

  int64_t before = allocations.load();
  for (auto _ : state) {
    readOneSecond(*engine, buf.data());
    benchmark::ClobberMemory();
  }
  int64_t allocs = allocations.load() - before;
  if (!engine->VoicePlaying() || !engine->MusicPlaying() || !engine->WN2Info().playing) {
    state.SkipWithError("a layer stopped during the run");
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["allocs"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSecond * 4));
}
BENCHMARK(BM_EngineRead)->Unit(benchmark::kMicrosecond);

// The frames one second of mixing reads, copied in the same periods.
void BM_CopyMixedFrames(benchmark::State& state) {
  Layers& l = layers();
  std::vector<bv::Frame> out(3 * kSecond);
  size_t pos = 0, wpos = 0;
  for (auto _ : state) {
    for (size_t done = 0; done < kSecond; done += kPeriod) {
      size_t frames = std::min(kPeriod, kSecond - done);
      if (pos + frames > l.voice->samples.size()) pos = 0;
      if (wpos + frames > l.wn2->samples.size()) wpos = 0;
      std::memcpy(&out[done], &l.music->samples[pos], frames * sizeof(bv::Frame));
      std::memcpy(&out[kSecond + done], &l.wn2->samples[wpos], frames * sizeof(bv::Frame));
      std::memcpy(&out[2 * kSecond + done], &l.voice->samples[pos], frames * sizeof(bv::Frame));
      pos += frames;
      wpos += frames;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSecond * 4));
}
BENCHMARK(BM_CopyMixedFrames)->Unit(benchmark::kMicrosecond);

// The output bytes of one second, copied from a ready-made stream.
void BM_CopyOutputPCM(benchmark::State& state) {
  std::vector<uint8_t> src(60 * kSecond * 4, 0x5A), out(kSecond * 4);
  size_t pos = 0;
  for (auto _ : state) {
    for (size_t done = 0; done < kSecond; done += kPeriod) {
      size_t bytes = std::min(kPeriod, kSecond - done) * 4;
      if (pos + bytes > src.size()) pos = 0;
      std::memcpy(out.data() + done * 4, src.data() + pos, bytes);
      pos += bytes;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSecond * 4));
}
BENCHMARK(BM_CopyOutputPCM)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
