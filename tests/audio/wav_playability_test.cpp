// The playability code of white-noise files: a WAV file plays without
// conversion when the decoder reads its header and its rate is 8..48 kHz.
#include <filesystem>
#include <string>
#include <vector>

#include "audio/decode.h"
#include "audio/decode_support.h"
#include "audio/wav.h"
#include "gtest/gtest.h"
#include "support/tempdir.h"

namespace bv {
namespace {

using namespace bvtest;

namespace stdfs = std::filesystem;

// Each row asks wnConversionState about one file, either a fixture or bytes put together here, and
// expects 0 when the file plays as it is and 2 when it does not. Several rows sit in pairs on both
// sides of a limit (7,999 and 8,000 Hz, 64 and 65 chunk headers), so a limit that moves by one
// fails a row.
TEST(WhiteNoisePlayability, FollowsTheHeaderRulesOfTheDecoder) {
  bvtest::TempDir dir;
  // The valid parts that many rows are built from: a 16-bit stereo format and 8 bytes of data,
  // which are two frames of 4 bytes.
  std::string fmt16 = wavChunk("fmt ", wavFmtBody({2, 44100, 16, 1}));
  std::string data = wavChunk("data", std::string(8, '\0'));
  std::string junk = wavChunk("junk", "abc");  // odd size, with its pad byte
  // The limit counts fmt and data too: 62 junk chunks make 64 headers and pass, 63 make 65 and do
  // not. A reader that forgot the pad byte of the odd-sized junk would lose its place at the first
  // one.
  auto junks = [&](int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += junk;
    return s;
  };
  // The format fields take 16 bytes, so the filling brings the two bodies to exactly 4,096 bytes,
  // the last size accepted, and 4,097, the first refused.
  std::string bigFmt = wavFmtBody({1, 8000, 8, 1}) + std::string(4096 - 16, '\0');
  std::string pastFmt = wavFmtBody({1, 8000, 8, 1}) + std::string(4097 - 16, '\0');
  struct Case {
    const char* name;
    std::string fixture;  // a file made at build time, or
    std::string bytes;    // a file written here
    int want;
  } cases[] = {
      {"16-bit stereo 44.1 kHz", "tone-440-1s.wav", "", 0},
      {"8-bit mono", "wav-u8-mono-22050.wav", "", 0},
      {"24-bit stereo 48 kHz", "wav-s24-stereo-48000.wav", "", 0},
      {"extensible PCM", "wav-extensible-s24-mono-22050.wav", "", 0},
      {"odd chunks before the data", "wav-odd-chunks.wav", "", 0},
      {"float", "wav-float.wav", "", 2},
      {"an MP3", "tone-440-1s.mp3", "", 2},
      {"32-bit PCM", "", wavFile({2, 44100, 32, 1}), 2},
      {"96 kHz", "", wavFile({2, 96000, 16, 1}), 2},
      {"48 kHz", "", wavFile({2, 48000, 16, 1}), 0},
      {"7,999 Hz", "", wavFile({1, 7999, 16, 1}), 2},
      {"8,000 Hz", "", wavFile({1, 8000, 16, 1}), 0},
      {"three channels", "", wavFile({3, 44100, 16, 1}), 2},
      {"float tag", "", wavFile({2, 44100, 16, 3}), 2},
      {"data before fmt", "", riffWave(data + fmt16), 2},
      {"no data", "", riffWave(fmt16 + junk), 2},
      {"extensible float", "",
       riffWave(wavChunk("fmt ", wavFmtBody({2, 44100, 16, 0xFFFE, 3})) + data), 2},
      {"extensible PCM by hand", "",
       riffWave(wavChunk("fmt ", wavFmtBody({2, 44100, 16, 0xFFFE, 1})) + data), 0},
      {"extensible too short for its sub-format", "",
       riffWave(wavChunk("fmt ", le16(0xFFFE) + wavFmtBody({2, 44100, 16}).substr(2) + le16(0) +
                                     le16(16) + le32(3)) +
                data),
       2},
      {"fmt of 15 bytes", "",
       riffWave(wavChunk("fmt ", wavFmtBody({2, 44100, 16, 1}).substr(0, 15)) + data), 2},
      {"fmt of 4,096 bytes", "", riffWave(wavChunk("fmt ", bigFmt) + data), 0},
      {"fmt of 4,097 bytes", "", riffWave(wavChunk("fmt ", pastFmt) + data), 2},
      {"odd fmt with its pad", "",
       riffWave(wavChunk("fmt ", wavFmtBody({2, 44100, 16, 1}) + "x") + data), 0},
      {"64 chunk headers", "", riffWave(fmt16 + junks(62) + data), 0},
      {"65 chunk headers", "", riffWave(fmt16 + junks(63) + data), 2},
      {"RIFX", "", "RIFX" + wavFile({2, 44100, 16, 1}).substr(4), 2},
      {"not WAVE", "", wavFile({2, 44100, 16, 1}).replace(8, 4, "AVI "), 2},
      {"cut inside the fmt chunk", "", wavFile({2, 44100, 16, 1}).substr(0, 30), 2},
      {"empty", "", "", 2},
  };
  for (const Case& c : cases) {
    std::string path = dir.file("wav-test.wav");
    // The row named "empty" has neither a fixture nor bytes, so it takes the other branch and
    // writes a file of length zero.
    if (!c.fixture.empty()) {
      // All rows share one path, so the copy must replace the file of the row before; without the
      // option copy_file fails on an existing target.
      stdfs::copy_file(bvtest::fixture(c.fixture), path, stdfs::copy_options::overwrite_existing);
    } else {
      bvtest::writeAll(path, c.bytes);
    }
    EXPECT_EQ(wnConversionState(path), c.want) << c.name;
  }
  // A path with no file behind it gives 2 as well, the same code as a refused header.
  EXPECT_EQ(wnConversionState(dir.file("missing.wav")), 2);
}

// The listing's playability code and the decoder agree on every header: a
// WAV file at 8..48 kHz is playable exactly when decodeAudio accepts it.
TEST(WhiteNoisePlayability, PlayableExactlyWhenTheDecoderAcceptsIt) {
  bvtest::TempDir dir;
  // 64 bytes are 16 frames of 16-bit stereo, well above the one whole frame that a file needs to
  // decode.
  const std::string data = wavChunk("data", std::string(64, '\x10'));
  const std::string pcm16 = wavFmtBody({2, 44100, 16, 1});
  const std::string extensible = wavFmtBody({2, 44100, 16, 0xFFFE, 1});
  // The loop below cuts this body to 24..40 bytes. substr would silently return less if the body
  // were shorter, and the last rows would then repeat one length under different names.
  ASSERT_EQ(extensible.size(), 40u);
  // A data chunk header that declares `bytes` without the bytes after it.
  auto declared = [](uint32_t bytes) { return "data" + le32(bytes); };
  struct Case {
    std::string name;
    std::string bytes;
    // What decodeAudio must answer, which is not yet the playability: at 7,999 and 48,001 Hz a
    // file decodes and its code is still 2.
    bool decodes;
    // In 44 + 2 * n, 44 is what precedes the samples (12 bytes for RIFF and WAVE, 24 for the fmt
    // chunk, 8 for the data header) and 2 is the size of a 16-bit mono frame.
    uint64_t size = 0;  // the file made this long (sparse) when above the bytes
  };
  std::vector<Case> cases = {
      {"fmt of 16 bytes", riffWave(wavChunk("fmt ", pcm16) + data), true},
      {"fmt of 18 bytes (cbSize 0)", riffWave(wavChunk("fmt ", pcm16 + le16(0)) + data), true},
      {"fmt of 40 bytes (extensible)", riffWave(wavChunk("fmt ", extensible) + data), true},
      {"fmt of 1,025 bytes", riffWave(wavChunk("fmt ", pcm16 + std::string(1009, 'x')) + data),
       true},
      {"fmt of 4,096 bytes", riffWave(wavChunk("fmt ", pcm16 + std::string(4080, 'x')) + data),
       true},
      {"fmt of 4,097 bytes", riffWave(wavChunk("fmt ", pcm16 + std::string(4081, 'x')) + data),
       false},
      {"fmt of 14 bytes", riffWave(wavChunk("fmt ", pcm16.substr(0, 14)) + data), false},
      {"block align 2 for 16-bit stereo",
       riffWave(wavChunk("fmt ", wavFmtBody({2, 44100, 16, 1, 1, 2})) + data), false},
      {"block align 4 for 16-bit mono",
       riffWave(wavChunk("fmt ", wavFmtBody({1, 44100, 16, 1, 1, 4})) + data), false},
      {"block align 0", riffWave(wavChunk("fmt ", wavFmtBody({2, 44100, 16, 1, 1, 0})) + data),
       false},
      {"extensible, block align 6 for 16-bit stereo",
       riffWave(wavChunk("fmt ", wavFmtBody({2, 44100, 16, 0xFFFE, 1, 6})) + data), false},
      {"data before fmt", riffWave(data + wavChunk("fmt ", pcm16)), false},
      {"data before fmt, fmt again after", riffWave(data + wavChunk("fmt ", pcm16) + data), false},
      {"an empty data chunk", riffWave(wavChunk("fmt ", pcm16) + wavChunk("data", "")), false},
      {"less than one frame", riffWave(wavChunk("fmt ", pcm16) + wavChunk("data", "abc")), false},
      {"a data chunk that declares bytes the file does not hold",
       riffWave(wavChunk("fmt ", pcm16) + declared(64)), false},
      {"one whole frame of the declared 64 bytes",
       riffWave(wavChunk("fmt ", pcm16) + declared(64) + "abcdef"), true},
      {"7,999 Hz, decoded but not playable",
       riffWave(wavChunk("fmt ", wavFmtBody({1, 7999, 16, 1})) + data), true},
      {"48,001 Hz, decoded but not playable",
       riffWave(wavChunk("fmt ", wavFmtBody({1, 48001, 16, 1})) + data), true},
      {"a file over 256 MiB", riffWave(wavChunk("fmt ", pcm16) + data), false, 268435457},
      {"a file of 256 MiB", riffWave(wavChunk("fmt ", pcm16) + data), true, 268435456},
      // 16-bit mono at 44.1 kHz: 16,777,216 frames make exactly the clip limit.
      {"decodes to the limit",
       riffWave(wavChunk("fmt ", wavFmtBody({1, 44100, 16, 1}))) + declared(2 * 16777216), true,
       44 + 2 * 16777216},
      {"decodes to one frame past the limit",
       riffWave(wavChunk("fmt ", wavFmtBody({1, 44100, 16, 1}))) + declared(2 * 16777217), false,
       44 + 2 * 16777217},
      // At 22,050 Hz each frame makes two: 8,388,609 frames pass the limit.
      {"resampled past the limit",
       riffWave(wavChunk("fmt ", wavFmtBody({1, 22050, 16, 1}))) + declared(2 * 8388609), false,
       44 + 2 * 8388609},
  };
  // Extensible headers cut to 24..40 bytes: the sub-format needs 26.
  for (size_t n = 24; n <= 40; n++) {
    // The sub-format follows 16 bytes of format fields, 2 of extension size, 2 of valid bits and 4
    // of channel mask, so its tag fills bytes 24 and 25. Lengths 24 and 25 are refused, 26 and up
    // accepted.
    cases.push_back({"extensible fmt of " + std::to_string(n) + " bytes",
                     riffWave(wavChunk("fmt ", extensible.substr(0, n)) + data), n >= 26});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("wn.wav");
    // Only the start is written and the file is then made longer, so the rows of up to 256 MiB
    // need no buffer of that size.
    if (c.size > c.bytes.size()) {
      writeSparse(path, c.bytes, c.size);
    } else {
      bvtest::writeAll(path, c.bytes);
    }
    auto [clip, err] = decodeAudio(path);
    EXPECT_EQ(!err, c.decodes) << err.message();
    // Stays 0 when decoding fails, which is outside the playable range.
    int rate = 0;
    if (!err) {
      // The rate is read from the header again because decoding resamples: a 22,050 Hz file comes
      // out with two frames for each of its own. The row's bytes are enough, as they hold the
      // whole header even when the file is longer.
      MemorySource src(c.bytes);
      rate = readWAVHeader(src).value().rate;
    }
    bool playableRate = rate >= 8000 && rate <= 48000;
    // The expectation comes from what decodeAudio just did, not from the table, so the two readers
    // are compared with each other. The condition groups as (!err && playableRate) ? 0 : 2; a
    // 7,999 Hz file decodes, fails the range and must give 2.
    EXPECT_EQ(wnConversionState(path), !err && playableRate ? 0 : 2);
  }
}

// The ending counts in either letter case and only in the last path component, with both slash and
// backslash as separators: "dir.wav\file" has no ending of its own. A name that is nothing but
// ".wav" is accepted.
TEST(IsAudioFile, ExtensionAfterTheLastSeparator) {
  struct Case {
    const char* name;
    bool any, wav;
  } cases[] = {
      {"a.mp3", true, false},      {"A.WAV", true, true},          {"x.Mp3", true, false},
      {"a.mp3.txt", false, false}, {"dir.wav/file", false, false}, {"dir.wav\\file", false, false},
      {"noext", false, false},     {".wav", true, true},           {"a.mp4", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isAudioFile(c.name, AudioNames::kMP3OrWAV), c.any) << c.name;
    EXPECT_EQ(isAudioFile(c.name, AudioNames::kWAVOnly), c.wav) << c.name;
  }
}

}  // namespace
}  // namespace bv
