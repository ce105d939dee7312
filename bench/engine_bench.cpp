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
//
//   BM_EngineReadWorstCase  the longest single Read of one 10 ms output
//                        period (441 frames), paced at real time for 16 s,
//                        while a playlist of 3-minute MP3s (the decoding
//                        benchmark's file, linked four times) changes track
//                        every 2 s, one thread queuing voice files and WN2
//                        looping a WAV file; all files decoded by decodeAudio.
//                        Counters: max_read_us, p999_read_us, p50_read_us,
//                        reads, track_changes and prepared_MiB (the most
//                        memory a track decoded ahead held at once).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "audio/decode_support.h"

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

// ---------------------------------------------------------------- worst case

namespace stdfs = std::filesystem;

// A temporary folder for the worst-case run, removed at the end.
struct BenchDir {
  stdfs::path path;
  BenchDir() {
    std::error_code ec;
    std::random_device rd;
    path = stdfs::temp_directory_path(ec) / ("bv-engine-bench-" + std::to_string(rd()));
    stdfs::create_directories(path / "Music", ec);
    stdfs::create_directories(path / "WhiteNoise", ec);
  }
  ~BenchDir() {
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
};

// A 16-bit stereo 44.1 kHz WAV file of seeded noise.
bool writeNoiseWav(const stdfs::path& path, size_t frames, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-12000, 12000);
  std::string data;
  for (size_t i = 0; i < 2 * frames; i++) data += bvtest::le16(static_cast<uint16_t>(d(rng)));
  std::string wav = bvtest::riffWave(bvtest::wavFmtChunk({}) + bvtest::wavChunk("data", data));
  std::ofstream out(path, std::ios::binary);
  out.write(wav.data(), static_cast<std::streamsize>(wav.size()));
  return static_cast<bool>(out);
}

// The music playlist: the 3-minute MP3 under four names (hard links, or
// copies where links are refused).
bool makePlaylist(const stdfs::path& folder) {
  for (int i = 1; i <= 4; i++) {
    std::error_code ec;
    stdfs::path to = folder / ("song" + std::to_string(i) + ".mp3");
    stdfs::create_hard_link(BV_BENCH_MP3, to, ec);
    if (ec) stdfs::copy_file(BV_BENCH_MP3, to, ec);
    if (ec) return false;
  }
  return true;
}

void BM_EngineReadWorstCase(benchmark::State& state) {
  constexpr size_t kPull = 441;  // 10 ms
  constexpr auto kRun = 16s;
  BenchDir dir;
  stdfs::path voice = dir.path / "track1.wav";
  stdfs::path rain = dir.path / "WhiteNoise" / "rain.wav";
  if (!makePlaylist(dir.path / "Music") || !writeNoiseWav(voice, 2 * kSecond, 3) ||
      !writeNoiseWav(rain, 10 * kSecond, 2)) {
    state.SkipWithError("cannot write the benchmark files");
    return;
  }
  auto engine = bv::newAudioEngineWithSink();
  engine->SetEnabled(true);
  engine->SetVolumes(80, 70, 128);
  if (engine->playFolderForGeneration((dir.path / "Music").string(), bv::PlaylistOrder::kByName, 0,
                                      bv::GenerationRule::kMoveOn) ||
      engine->playWN2ForGeneration(rain.string(), "WhiteNoise/rain.wav", 0,
                                   bv::GenerationRule::kMoveOn)) {
    state.SkipWithError("cannot start the music or WN2");
    return;
  }

  std::vector<int64_t> reads;
  int64_t changes = 0;
  int64_t prepared = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    // Voice files from a handler thread: a 2 s clip queued about every
    // 1.5 s, at most a few waiting.
    std::thread voiceThread([&] {
      while (!stop.load()) {
        if (!engine->VoicePlaying()) engine->enqueueClip(voice.string(), 200ms);
        std::this_thread::sleep_for(50ms);
        if (engine->VoiceInfo().active) std::this_thread::sleep_for(1450ms);
      }
    });
    // A track change every 2 s: alternately Next, and a seek to the last
    // second so the track ends by itself.
    std::thread musicThread([&] {
      for (int i = 0; !stop.load(); i++) {
        auto until = std::chrono::steady_clock::now() + 2s;
        if (i % 2 == 0) {
          engine->Next();
        } else {
          engine->Seek(engine->MusicInfo().totalSeconds - 1);
        }
        while (!stop.load() && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(10ms);
        }
      }
    });

    std::vector<uint8_t> buf(kPull * 4);
    auto start = std::chrono::steady_clock::now();
    auto next = start;
    std::string playing = engine->MusicInfo().name;
    int64_t playingPos = 0;
    reads.clear();
    reads.reserve(static_cast<size_t>(kRun / 10ms) + 16);
    while (next - start < kRun) {
      auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(engine->Read(buf.data(), buf.size()));
      auto t1 = std::chrono::steady_clock::now();
      reads.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
      if (reads.size() % 10 == 0) {
        auto info = engine->MusicInfo();
        if (info.positionSeconds < playingPos || info.name != playing) changes++;
        playing = info.name;
        playingPos = info.positionSeconds;
        prepared = std::max(prepared, engine->counters().preparedBytes);
      }
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
    stop = true;
    voiceThread.join();
    musicThread.join();
  }
  if (reads.empty()) return;
  std::sort(reads.begin(), reads.end());
  auto us = [](int64_t ns) { return static_cast<double>(ns) / 1000.0; };
  state.counters["max_read_us"] = us(reads.back());
  state.counters["p999_read_us"] = us(reads[(reads.size() - 1) * 999 / 1000]);
  state.counters["p50_read_us"] = us(reads[(reads.size() - 1) / 2]);
  state.counters["reads"] = static_cast<double>(reads.size());
  state.counters["track_changes"] = static_cast<double>(changes);
  state.counters["prepared_MiB"] = static_cast<double>(prepared) / (1 << 20);
}
BENCHMARK(BM_EngineReadWorstCase)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
