#include "audio/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "audio/decode_support.h"

namespace {

using bv::Frame;
using bvtest::MemoryFrames;

std::vector<Frame> randomFrames(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  std::vector<Frame> out(n);
  for (auto& f : out) f = {d(gen), d(gen)};
  return out;
}

// The degree-7 Lagrange polynomial through source frames floor(p)-3 ..
// floor(p)+4 at p = k * rate / 44100, evaluated term by term.
std::vector<Frame> direct(const std::vector<Frame>& src, int rate) {
  double ratio = static_cast<double>(rate) / 44100;
  std::vector<Frame> out;
  for (int64_t k = 0;; ++k) {
    double p = static_cast<double>(k) * ratio;
    int64_t i0 = static_cast<int64_t>(std::floor(p));
    if (i0 >= static_cast<int64_t>(src.size())) break;
    long double l = 0, r = 0;
    for (int64_t xj = i0 - 3; xj <= i0 + 4; ++xj) {
      long double w = 1;
      for (int64_t xm = i0 - 3; xm <= i0 + 4; ++xm) {
        if (xm != xj) w *= (static_cast<long double>(p) - xm) / static_cast<long double>(xj - xm);
      }
      bool inside = xj >= 0 && xj < static_cast<int64_t>(src.size());
      l += w * (inside ? src[static_cast<size_t>(xj)].left : 0.0);
      r += w * (inside ? src[static_cast<size_t>(xj)].right : 0.0);
    }
    out.push_back({static_cast<double>(l), static_cast<double>(r)});
  }
  return out;
}

// Pulls everything in chunks of chunk frames.
std::vector<Frame> pullAll(bv::Resampler& rs, size_t chunk) {
  std::vector<Frame> out;
  std::vector<Frame> buf(chunk);
  for (;;) {
    size_t n = rs.read(buf.data(), chunk);
    if (n == 0) break;
    EXPECT_LE(n, chunk);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

TEST(Resampler, MatchesTheLagrangeFormula) {
  struct Case {
    int rate;
    size_t frames;
    std::vector<size_t> pieces;  // how the source hands out its frames
    size_t chunk;                // how the output is pulled
  };
  const Case cases[] = {
      {48000, 3000, {}, 1024},          // more than one source pull
      {48000, 3000, {1, 7, 500}, 333},  // source in small uneven pieces
      {22050, 1500, {3}, 1024},         // upsampling by 2
      {32000, 2500, {1024}, 1},         // one output frame at a time
      {8000, 200, {13}, 1024},          // strong upsampling
      {96000, 5000, {}, 1024},          // downsampling by more than 2
      {11025, 1, {}, 1024},             // a single frame: taps past the end are zero
      {48000, 5, {2}, 1024},
      {44099, 400, {}, 64},
      {400000, 3000, {3}, 1024},  // the output skips whole source pieces
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "rate " << c.rate << " frames " << c.frames);
    auto src = randomFrames(c.frames, static_cast<uint32_t>(c.rate + c.frames));
    MemoryFrames stream(src, c.rate, c.pieces);
    bv::Resampler rs(stream, c.rate);
    auto got = pullAll(rs, c.chunk);
    auto want = direct(src, c.rate);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_NEAR(got[i].left, want[i].left, 1e-12) << "frame " << i;
      ASSERT_NEAR(got[i].right, want[i].right, 1e-12) << "frame " << i;
    }
    EXPECT_EQ(rs.read(nullptr, 0), 0u);
    Frame f;
    EXPECT_EQ(rs.read(&f, 1), 0u) << "stays at the end";
  }
}

TEST(Resampler, FrameCounts) {
  struct Case {
    int rate;
    size_t frames;
    size_t want;
  };
  const Case cases[] = {
      {48000, 48000, 44100},  // one second stays one second
      {22050, 22050, 44100}, {88200, 88200, 44100}, {44100, 12345, 12345}, {48000, 0, 0},
      {44100, 0, 0},         {48000, 1, 1},  // frame 0 lies on source frame 0
      {22050, 1, 2},                         // 0 and 0.5 lie before the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "rate " << c.rate << " frames " << c.frames);
    MemoryFrames stream(std::vector<Frame>(c.frames, Frame{0.25, -0.25}), c.rate, {700});
    bv::Resampler rs(stream, c.rate);
    EXPECT_EQ(pullAll(rs, 1024).size(), c.want);
    EXPECT_EQ(bv::resampledLength(static_cast<int64_t>(c.frames), c.rate),
              static_cast<int64_t>(c.want));
  }
}

// resampledLength, which decides before decoding whether a WAV file's
// frames fit the clip limit, counts exactly the frames the resampler makes.
TEST(Resampler, LengthIsTheNumberOfFramesMade) {
  for (int rate : {1, 7, 8000, 11025, 16000, 22050, 32000, 44099, 44100, 44101, 47999, 48000, 96000,
                   1000000}) {
    for (size_t frames : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{17}, size_t{441},
                          size_t{1000}, size_t{4999}}) {
      if (rate < 100 && frames > 17) continue;  // a long output of a few frames
      SCOPED_TRACE(testing::Message() << "rate " << rate << " frames " << frames);
      MemoryFrames stream(std::vector<Frame>(frames, Frame{0.5, 0.5}), rate, {333});
      bv::Resampler rs(stream, rate);
      EXPECT_EQ(bv::resampledLength(static_cast<int64_t>(frames), rate),
                static_cast<int64_t>(pullAll(rs, 1024).size()));
    }
  }
}

TEST(Resampler, PassesA44100SourceThroughBitForBit) {
  auto src = randomFrames(5000, 7);
  MemoryFrames stream(src, 44100, {1, 999, 2000});
  bv::Resampler rs(stream, 44100);
  auto got = pullAll(rs, 1024);
  ASSERT_EQ(got.size(), src.size());
  EXPECT_EQ(std::memcmp(got.data(), src.data(), src.size() * sizeof(Frame)), 0);
}

TEST(Resampler, HitsSourceFramesExactlyWhereTheyLie) {
  // At 22,050 Hz every second output frame lies on a source frame, where
  // the polynomial passes through the sample itself.
  auto src = randomFrames(300, 11);
  MemoryFrames stream(src, 22050);
  bv::Resampler rs(stream, 22050);
  auto got = pullAll(rs, 1024);
  ASSERT_EQ(got.size(), 600u);
  for (size_t i = 0; i < src.size(); ++i) {
    EXPECT_NEAR(got[2 * i].left, src[i].left, 1e-15);
    EXPECT_NEAR(got[2 * i].right, src[i].right, 1e-15);
  }
}

}  // namespace
