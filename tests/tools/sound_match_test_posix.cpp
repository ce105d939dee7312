// bv-sound-match (tools/e2e) decides whether the end-to-end run heard what
// it uploaded: the reference must be found in the capture at its place,
// whole, in its channels and at the expected gain, and anything else must
// fail the run.
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/tempdir.h"

namespace bv {
namespace {

constexpr int kRate = 44100;

// A stereo sound that no shift of itself resembles: noise bursts of
// changing loudness, its two channels from different seeds.
std::vector<double> noiseSound(size_t frames, uint32_t seed) {
  std::vector<double> s(2 * frames);
  uint32_t a = seed, b = seed * 7919 + 17;
  auto next = [](uint32_t& x) {
    x = x * 1664525 + 1013904223;
    return static_cast<double>(x >> 8) / (1 << 24) - 0.5;
  };
  for (size_t i = 0; i < frames; i++) {
    double envelope = (i / 2205) % 3 == 2 ? 0.1 : 1.0;  // 50 ms steps
    s[2 * i] = 20000 * envelope * next(a);
    s[2 * i + 1] = 12000 * envelope * next(b);
  }
  return s;
}

// Raw PCM: `lead` frames of silence, the sound scaled by `gain` (its first
// `take` frames), `tail` frames of silence.
std::string pcm(const std::vector<double>& sound, double gain, size_t lead, size_t take,
                size_t tail) {
  std::string out;
  auto put = [&](double v) {
    auto s = static_cast<int16_t>(v);
    out.push_back(static_cast<char>(s & 0xff));
    out.push_back(static_cast<char>((s >> 8) & 0xff));
  };
  for (size_t i = 0; i < 2 * lead; i++) put(0);
  for (size_t i = 0; i < 2 * take; i++) put(gain * sound[i]);
  for (size_t i = 0; i < 2 * tail; i++) put(0);
  return out;
}

std::vector<double> swapped(std::vector<double> s) {
  for (size_t i = 0; i + 1 < s.size(); i += 2) std::swap(s[i], s[i + 1]);
  return s;
}

TEST(SoundMatch, FindsTheReferenceOnlyWhereItWholeAndUnchangedIs) {
  bvtest::TempDir dir;
  const size_t second = kRate;
  std::vector<double> sound = noiseSound(second, 1);
  bvtest::writeAll(dir.file("ref.raw"), pcm(sound, 1, 0, second, 0));
  // 0.37 s of silence, then the sound at 0.8.
  const std::string placed = pcm(sound, 0.8, 16317, second, kRate / 2);

  struct Case {
    const char* name;
    std::string capture;
    std::vector<std::string> options;
    int exitCode;
    const char* says;
  } cases[] = {
      {"placed at 0.37 s, voice volume 80", placed, {"--gain", "0.8"}, 0, "at 0.370 s"},
      {"the same, gain not asked for", placed, {}, 0, "gain 0.800"},
      {"read from byte 44100 * 0.1 * 4 on", placed, {"--from", "17640"}, 0, "at 0.270 s"},
      {"a louder voice than expected", placed, {"--gain", "0.6"}, 1, "(expected 0.600)"},
      {"read from 0.31 s into it", placed, {"--from", "120000"}, 1, "correlation"},
      {"its channels swapped", pcm(swapped(sound), 0.8, 16317, second, kRate / 2), {}, 1, ""},
      {"another sound", pcm(noiseSound(second, 2), 0.8, 16317, second, kRate / 2), {}, 1, ""},
      {"cut off after half of it, silence after",
       pcm(sound, 0.8, 16317, second / 2, kRate),
       {},
       1,
       ""},
      {"a capture shorter than the sound",
       pcm(sound, 0.8, 100, second / 2, 0),
       {},
       1,
       "shorter than the reference"},
      {"silence only", pcm(sound, 0, 0, second, second), {}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bvtest::writeAll(dir.file("cap.raw"), c.capture);
    std::vector<std::string> args = {dir.file("cap.raw"), dir.file("ref.raw")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    bvtest::ProcessResult r = bvtest::run(BV_SOUND_MATCH_EXE, args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
}

TEST(SoundMatch, RefusesWhatItCannotRead) {
  bvtest::TempDir dir;
  bvtest::writeAll(dir.file("ref.raw"), pcm(noiseSound(4410, 1), 1, 0, 4410, 0));
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{dir.file("missing.raw"), dir.file("ref.raw")}},
      {{dir.file("ref.raw")}},
      {{dir.file("ref.raw"), dir.file("ref.raw"), "--gain"}},
      {{dir.file("ref.raw"), dir.file("ref.raw"), "--gain", "x"}},
      {{dir.file("ref.raw"), dir.file("ref.raw"), "--loud", "1"}},
  };
  for (const Case& c : cases) {
    bvtest::ProcessResult r = bvtest::run(BV_SOUND_MATCH_EXE, c.args);
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_NE(r.err, "");
  }
  // A silent reference is nothing to look for.
  bvtest::writeAll(dir.file("silent.raw"), std::string(4000, '\0'));
  bvtest::ProcessResult r =
      bvtest::run(BV_SOUND_MATCH_EXE, {dir.file("ref.raw"), dir.file("silent.raw")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("is silent"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace bv
