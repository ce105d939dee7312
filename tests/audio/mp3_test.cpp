/*
 * Decodes MP3 fixtures and in-memory byte strings and checks the reader's rate, length, level,
 * pitch and channel separation, and how it reports damaged or foreign input. The tests all go
 * through decode, which collects the frames together with separate errors for opening and for the
 * stream; decodeFile puts an opened file in front of it. MP3 is lossy, so lengths and levels are
 * compared within tolerances.
 */
#include "audio/mp3.h"

#include <gtest/gtest.h>

#include <cmath>

#include "audio/decode_support.h"
#include "support/tempdir.h"

namespace {

using bv::Frame;
using namespace bvtest;

Decoded decode(bv::ByteSource& src) {
  return decodeStream(bv::openMP3, src, 700);  // not a multiple of the MP3 frame length
}

Decoded decodeFile(const std::string& path) {
  auto [file, err] = bv::InputFile::open(path);
  EXPECT_FALSE(err) << err.message();
  return decode(*file);
}

// Root mean square of one channel. With no frames the result is 0/0, not a number, and then both
// EXPECT_GT and EXPECT_LT fail.
double rms(const std::vector<Frame>& frames, bool left) {
  double sum = 0;
  for (const auto& f : frames) sum += (left ? f.left : f.right) * (left ? f.left : f.right);
  return std::sqrt(sum / static_cast<double>(frames.size()));
}

TEST(MP3Reader, RatesAndChannels) {
  for (int rate : {22050, 44100, 48000}) {
    for (std::string ch : {"mono", "stereo"}) {
      std::string name = "speech-" + std::to_string(rate) + "-" + ch + ".mp3";
      SCOPED_TRACE(name);
      auto d = decodeFile(fixture(name));
      ASSERT_FALSE(d.openErr) << d.openErr.message();
      EXPECT_FALSE(d.streamErr);
      EXPECT_EQ(d.rate, rate);
      EXPECT_NEAR(static_cast<double>(d.frames.size()) / rate, 5.64, 0.1);
      EXPECT_GT(rms(d.frames, true), 0.01);
      if (ch == "mono") {
        // ASSERT stops at the first unequal frame instead of reporting thousands.
        for (const auto& f : d.frames) ASSERT_EQ(f.left, f.right);
      }
    }
  }
}

TEST(MP3Reader, KeepsTheChannelsApart) {
  auto d = decodeFile(fixture("tone-440-left-only.mp3"));
  ASSERT_FALSE(d.openErr);
  EXPECT_GT(rms(d.frames, true), 0.3);
  EXPECT_LT(rms(d.frames, false), 0.003);
}

TEST(MP3Reader, ToneLevelAndPitch) {
  auto d = decodeFile(fixture("tone-440-1s.mp3"));
  ASSERT_FALSE(d.openErr);
  double peak = 0;
  int crossings = 0;
  for (size_t i = 0; i < d.frames.size(); ++i) {
    peak = std::max(peak, std::abs(d.frames[i].left));
    // A 440 Hz tone changes sign twice a cycle, so 880 crossings a second are expected. The i > 0
    // test keeps i - 1 in range.
    if (i > 0 && (d.frames[i - 1].left < 0) != (d.frames[i].left < 0)) ++crossings;
  }
  EXPECT_NEAR(peak, 0.5, 0.05);
  double seconds = static_cast<double>(d.frames.size()) / 44100;
  EXPECT_NEAR(crossings / seconds, 880, 20);
}

TEST(MP3Reader, MemoryAndFileAgree) {
  std::string bytes = readAll(fixture("speech-22050-stereo.mp3"));
  bv::MemorySource mem(bytes);
  auto a = decode(mem);
  auto b = decodeFile(fixture("speech-22050-stereo.mp3"));
  ASSERT_FALSE(a.openErr);
  ASSERT_EQ(a.frames.size(), b.frames.size());
  // The sizes are asserted equal first, so memcmp cannot run past the shorter buffer. The match
  // must be exact to the bit.
  EXPECT_EQ(std::memcmp(a.frames.data(), b.frames.data(), a.frames.size() * sizeof(Frame)), 0);
}

TEST(MP3Reader, DamagedStreams) {
  auto full = decodeFile(fixture("speech-44100-stereo.mp3"));
  auto truncated = decodeFile(fixture("speech-truncated.mp3"));
  ASSERT_FALSE(truncated.openErr);
  EXPECT_FALSE(truncated.streamErr) << "a cut ends the stream quietly";
  EXPECT_NEAR(static_cast<double>(truncated.frames.size()), full.frames.size() / 2.0, 5000);

  auto garbage = decodeFile(fixture("speech-garbage.mp3"));
  ASSERT_FALSE(garbage.openErr);
  // Unlike a cut, damage inside the stream is an error, yet the frames decoded before it are kept,
  // about a third of the full clip.
  ASSERT_TRUE(garbage.streamErr);
  EXPECT_EQ(garbage.streamErr.message().rfind("mp3: ", 0), 0u) << garbage.streamErr.message();
  EXPECT_NEAR(static_cast<double>(garbage.frames.size()), full.frames.size() / 3.0, 5000);
}

TEST(MP3Reader, RefusesWhatIsNotMP3) {
  // Empty, short and longer input must all be refused on opening, not later as a stream error.
  for (std::string bytes : {std::string(), std::string(100, 'x'), std::string(5000, 'x')}) {
    SCOPED_TRACE(bytes.size());
    bv::MemorySource src(bytes);
    auto d = decode(src);
    ASSERT_TRUE(d.openErr);
    EXPECT_EQ(d.openErr.message().rfind("mp3: ", 0), 0u) << d.openErr.message();
  }
}

}  // namespace
