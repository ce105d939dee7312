// The playability code of white-noise files: a WAV file plays without
// conversion when the decoder reads its header and its rate is 8..48 kHz.
#include <filesystem>
#include <string>

#include "audio/decode.h"
#include "audio/decode_support.h"
#include "audio/wav.h"
#include "gtest/gtest.h"
#include "support/tempdir.h"

namespace bv {
namespace {

namespace stdfs = std::filesystem;

std::string le16(unsigned v) {
  return {static_cast<char>(v & 255), static_cast<char>((v >> 8) & 255)};
}

std::string le32(uint32_t v) {
  return le16(v & 0xFFFF) + le16(v >> 16);
}

std::string chunk(const std::string& id, const std::string& body) {
  std::string c = id + le32(static_cast<uint32_t>(body.size())) + body;
  if (body.size() % 2 == 1) c += '\0';
  return c;
}

std::string fmtBody(unsigned tag, unsigned channels, uint32_t rate, unsigned bits) {
  unsigned align = channels * bits / 8;
  return le16(tag) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
}

// A RIFF WAVE file of the given chunks.
std::string riff(const std::string& chunks) {
  return "RIFF" + le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

std::string pcmWav(unsigned tag, unsigned channels, uint32_t rate, unsigned bits) {
  return riff(chunk("fmt ", fmtBody(tag, channels, rate, bits)) +
              chunk("data", std::string(64, '\x10')));
}

// The sub-format of an extensible format chunk: its first two bytes, then
// the rest of the GUID.
std::string extensible(unsigned channels, uint32_t rate, unsigned bits, unsigned subFormat) {
  return fmtBody(0xFFFE, channels, rate, bits) + le16(22) + le16(bits) + le32(3) + le16(subFormat) +
         std::string(14, '\x01');
}

TEST(WhiteNoisePlayability, FollowsTheHeaderRulesOfTheDecoder) {
  bvtest::TempDir dir;
  std::string fmt16 = chunk("fmt ", fmtBody(1, 2, 44100, 16));
  std::string data = chunk("data", std::string(8, '\0'));
  std::string junk = chunk("junk", "abc");  // odd size, with its pad byte
  auto junks = [&](int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += junk;
    return s;
  };
  std::string bigFmt = fmtBody(1, 1, 8000, 8) + std::string(4096 - 16, '\0');
  std::string pastFmt = fmtBody(1, 1, 8000, 8) + std::string(4097 - 16, '\0');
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
      {"32-bit PCM", "", pcmWav(1, 2, 44100, 32), 2},
      {"96 kHz", "", pcmWav(1, 2, 96000, 16), 2},
      {"48 kHz", "", pcmWav(1, 2, 48000, 16), 0},
      {"7,999 Hz", "", pcmWav(1, 1, 7999, 16), 2},
      {"8,000 Hz", "", pcmWav(1, 1, 8000, 16), 0},
      {"three channels", "", pcmWav(1, 3, 44100, 16), 2},
      {"float tag", "", pcmWav(3, 2, 44100, 16), 2},
      {"data before fmt", "", riff(data + fmt16), 2},
      {"no data", "", riff(fmt16 + junk), 2},
      {"extensible float", "", riff(chunk("fmt ", extensible(2, 44100, 16, 3)) + data), 2},
      {"extensible PCM by hand", "", riff(chunk("fmt ", extensible(2, 44100, 16, 1)) + data), 0},
      {"extensible too short for its sub-format", "",
       riff(chunk("fmt ", fmtBody(0xFFFE, 2, 44100, 16) + le16(0) + le16(16) + le32(3)) + data), 2},
      {"fmt of 15 bytes", "", riff(chunk("fmt ", fmtBody(1, 2, 44100, 16).substr(0, 15)) + data),
       2},
      {"fmt of 4,096 bytes", "", riff(chunk("fmt ", bigFmt) + data), 0},
      {"fmt of 4,097 bytes", "", riff(chunk("fmt ", pastFmt) + data), 2},
      {"odd fmt with its pad", "", riff(chunk("fmt ", fmtBody(1, 2, 44100, 16) + "x") + data), 0},
      {"64 chunk headers", "", riff(fmt16 + junks(62) + data), 0},
      {"65 chunk headers", "", riff(fmt16 + junks(63) + data), 2},
      {"RIFX", "", "RIFX" + pcmWav(1, 2, 44100, 16).substr(4), 2},
      {"not WAVE", "", pcmWav(1, 2, 44100, 16).replace(8, 4, "AVI "), 2},
      {"cut inside the fmt chunk", "", pcmWav(1, 2, 44100, 16).substr(0, 30), 2},
      {"empty", "", "", 2},
  };
  for (const Case& c : cases) {
    std::string path = dir.file("wav-test.wav");
    if (!c.fixture.empty()) {
      stdfs::copy_file(bvtest::fixture(c.fixture), path, stdfs::copy_options::overwrite_existing);
    } else {
      bvtest::writeAll(path, c.bytes);
    }
    EXPECT_EQ(wnConversionState(path), c.want) << c.name;
  }
  EXPECT_EQ(wnConversionState(dir.file("missing.wav")), 2);
}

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
