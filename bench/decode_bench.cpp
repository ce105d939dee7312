// Decoding speed: decodeAudio of a 3-minute 44.1 kHz MP3 beside bare
// libmpg123 decoding the same file, and 48 kHz -> 44.1 kHz resampling.
// The counter "x_realtime" is seconds of audio per second of work; for
// decodeAudio, "peak_MiB" is the most heap memory one decoding held at once
// (beyond what was held before it) and "clip_MiB" the size of the clip it
// returned.
#include <benchmark/benchmark.h>
#include <mpg123.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "audio/decode.h"
#include "audio/resample.h"
#include "support/heap_watch.h"

namespace {

using bvtest::heap::liveBytes;
using bvtest::heap::peakBytes;

const char* const kMP3 = BV_BENCH_MP3;

void setRealtime(benchmark::State& state, double audioSecondsPerIteration) {
  state.counters["x_realtime"] =
      benchmark::Counter(audioSecondsPerIteration * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_DecodeAudioMP3(benchmark::State& state) {
  size_t frames = 0;
  int64_t peak = 0;
  for (auto _ : state) {
    int64_t before = liveBytes.load();
    bvtest::heap::reset();
    auto [clip, err] = bv::decodeAudio(kMP3);
    if (err) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    peak = std::max(peak, peakBytes.load() - before);
    frames = clip->samples.size();
    benchmark::DoNotOptimize(clip->samples.data());
  }
  setRealtime(state, static_cast<double>(frames) / 44100);
  constexpr double kMiB = 1 << 20;
  state.counters["peak_MiB"] = static_cast<double>(peak) / kMiB;
  state.counters["clip_MiB"] = static_cast<double>(frames * sizeof(bv::Frame)) / kMiB;
}
BENCHMARK(BM_DecodeAudioMP3)->Unit(benchmark::kMillisecond)->UseRealTime();

// libmpg123 alone: its own file reader, stereo float output, into one
// reused buffer.
void BM_BareMpg123(benchmark::State& state) {
  mpg123_init();
  std::vector<float> buf(1152 * 2 * 4);
  size_t frames = 0;
  for (auto _ : state) {
    mpg123_handle* h = mpg123_new(nullptr, nullptr);
    mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    mpg123_format_none(h);
    mpg123_format(h, 44100, MPG123_STEREO, MPG123_ENC_FLOAT_32);
    if (mpg123_open(h, kMP3) != MPG123_OK) {
      state.SkipWithError("mpg123_open failed");
      mpg123_delete(h);
      return;
    }
    frames = 0;
    for (;;) {
      size_t done = 0;
      int r = mpg123_read(h, buf.data(), buf.size() * sizeof(float), &done);
      frames += done / (2 * sizeof(float));
      benchmark::DoNotOptimize(buf.data());
      if (r != MPG123_OK && r != MPG123_NEW_FORMAT) break;
    }
    mpg123_close(h);
    mpg123_delete(h);
  }
  setRealtime(state, static_cast<double>(frames) / 44100);
}
BENCHMARK(BM_BareMpg123)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 48 kHz source held in memory (a tone), handed out like a decoder would.
class Memory48k final : public bv::FrameStream {
 public:
  explicit Memory48k(const std::vector<bv::Frame>& frames) : frames_(frames) {}
  int sampleRate() const override { return 48000; }
  size_t read(bv::Frame* out, size_t max) override {
    size_t n = std::min(max, frames_.size() - pos_);
    std::copy_n(frames_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out);
    pos_ += n;
    return n;
  }
  bv::Error err() const override { return {}; }

 private:
  const std::vector<bv::Frame>& frames_;
  size_t pos_ = 0;
};

void BM_Resample48kTo44k(benchmark::State& state) {
  const size_t seconds = 60;
  std::vector<bv::Frame> tone(48000 * seconds);
  for (size_t i = 0; i < tone.size(); ++i) {
    double v = 0.5 * std::sin(static_cast<double>(i) * 0.0576);
    tone[i] = {v, -v};
  }
  std::vector<bv::Frame> out(bv::kDecodeChunkFrames);
  for (auto _ : state) {
    Memory48k src(tone);
    bv::Resampler rs(src, 48000);
    while (size_t n = rs.read(out.data(), out.size())) benchmark::DoNotOptimize(out[n - 1]);
  }
  setRealtime(state, static_cast<double>(seconds));
}
BENCHMARK(BM_Resample48kTo44k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
