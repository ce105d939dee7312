/*
 * Checks the WAV reader by building files in memory chunk by chunk, decoding them, and comparing
 * the frames with those computed from the same samples. Both decode helpers end in decodeStream,
 * whose result keeps a refusal at opening (openErr) apart from a failure while reading samples
 * (streamErr). The tests depend on that split: a bad header must be refused at opening with an
 * exact message, data that stops early is a normal end, and an error of the source comes through
 * unchanged. Fixture files with reference samples beside them cover input that the helpers here
 * did not build.
 */
#include "audio/wav.h"

#include <gtest/gtest.h>

#include "audio/decode_file.h"
#include "audio/decode_support.h"

namespace {

using bv::Frame;
using namespace bvtest;

Decoded decode(bv::ByteSource& src) {
  return decodeStream(bv::openWAV, src, 1024);
}

Decoded decode(const std::string& bytes) {
  bv::MemorySource src(bytes);
  return decode(src);
}

// Values are compared exactly, with no tolerance. The size check comes first because the loop
// indexes want by the length of got. A failed ASSERT leaves only this helper, so a wrong decoding
// reports its first bad frame and the calling test goes on.
void expectFrames(const std::vector<Frame>& got, const std::vector<Frame>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].left, want[i].left) << "frame " << i;
    ASSERT_EQ(got[i].right, want[i].right) << "frame " << i;
  }
}

TEST(WavReader, DecodesPCMLayouts) {
  struct Case {
    const char* name;
    WavFormat format;
    std::string before;  // chunks between fmt and data
    // Odd counts are chosen to make odd data chunks: 101 frames of 8-bit mono are 101 bytes, 101
    // of 24-bit mono are 303, and 7 are 21.
    size_t frames;
    std::string after;  // chunks after data
  };
  // The values are channels, rate, bits, format tag, sub-format tag and block align. With tag
  // 0xFFFE the reader must take the encoding from the sub-format, here 1 for PCM.
  WavFormat ext24{1, 22050, 24, 0xFFFE, 1, -1};
  WavFormat ext16{2, 44100, 16, 0xFFFE, 1, -1};
  const Case cases[] = {
      {"8-bit mono", {1, 8000, 8}, "", 101, ""},
      {"8-bit stereo", {2, 11025, 8}, "", 100, ""},
      {"16-bit mono", {1, 44100, 16}, "", 100, ""},
      {"16-bit stereo", {2, 48000, 16}, "", 100, ""},
      {"24-bit mono", {1, 96000, 24}, "", 101, ""},
      {"24-bit stereo", {2, 44100, 24}, "", 100, ""},
      {"extensible 24-bit mono", ext24, "", 100, ""},
      {"extensible 16-bit stereo", ext16, wavChunk("fact", le32(100)), 100, ""},
      // Odd-sized chunks are followed by a pad byte: an unknown one before
      // the data, an odd data chunk (8-bit mono, odd count), another after.
      {"odd chunks",
       {1, 8000, 8},
       wavChunk("LIST", "abc") + wavChunk("junk", ""),
       33,
       wavChunk("id3 ", "x")},
      {"odd 24-bit mono data", {1, 44100, 24}, wavChunk("bext", std::string(5, 'b')), 7, ""},
  };
  // Each row gets its own seed from a fixed start, so rows differ while every run uses the same
  // seeds.
  uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Samples are counted per channel: 100 stereo frames need 200.
    auto samples =
        randomSamples(c.frames * static_cast<size_t>(c.format.channels), c.format.bits, seed++);
    std::string bytes = riffWave(wavFmtChunk(c.format) + c.before +
                                 wavChunk("data", pcmBytes(samples, c.format.bits)) + c.after);
    auto d = decode(bytes);
    ASSERT_FALSE(d.openErr) << d.openErr.message();
    EXPECT_FALSE(d.streamErr);
    EXPECT_EQ(d.rate, c.format.rate);
    expectFrames(d.frames, pcmFrames(samples, c.format.bits, c.format.channels));
  }
}

TEST(WavReader, EightBitIsUnsignedAroundTheMiddle) {
  // A braced list, because a string literal would end at its leading zero byte.
  std::string data = {'\x00', '\x80', '\xff'};
  auto d = decode(riffWave(wavFmtChunk({1, 8000, 8}) + wavChunk("data", data)));
  ASSERT_FALSE(d.openErr);
  ASSERT_EQ(d.frames.size(), 3u);
  EXPECT_EQ(d.frames[0].left, -1.0);
  EXPECT_EQ(d.frames[1].left, 0.0);
  // A byte b becomes (b - 128) / 128, so 0 gives -1, 128 gives 0 and 255 gives 127/128: the top of
  // the range stays just below 1.
  EXPECT_EQ(d.frames[2].left, 127.0 / 128);
}

TEST(WavReader, RefusesOtherFormats) {
  std::string data = wavChunk("data", std::string(64, '\x01'));
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  // Some rows break two rules and so fix which is reported: 32-bit float also has a refused sample
  // size, yet the message names the format. "short fmt" declares 14 bytes and has them, while "fmt
  // cut short" declares 16 and the file ends after 10 (30 less 12 for RIFF and WAVE and 8 for the
  // chunk header).
  const Case cases[] = {
      {"float", riffWave(wavFmtChunk({2, 44100, 32, 3}) + data),
       "wav: unsupported format: IEEE float (only PCM is supported)"},
      {"extensible float", riffWave(wavFmtChunk({2, 44100, 32, 0xFFFE, 3}) + data),
       "wav: unsupported format: IEEE float (only PCM is supported)"},
      {"ADPCM", riffWave(wavFmtChunk({1, 44100, 4, 2}) + data),
       "wav: unsupported format: ADPCM (only PCM is supported)"},
      {"32-bit PCM", riffWave(wavFmtChunk({2, 44100, 32}) + data),
       "wav: unsupported sample size 32 bits (8, 16 or 24-bit PCM only)"},
      {"12-bit PCM", riffWave(wavFmtChunk({1, 44100, 12, 1, 1, 2}) + data),
       "wav: unsupported sample size 12 bits (8, 16 or 24-bit PCM only)"},
      {"three channels", riffWave(wavFmtChunk({3, 44100, 16}) + data),
       "wav: unsupported channel count 3 (mono or stereo only)"},
      {"block align", riffWave(wavFmtChunk({2, 44100, 16, 1, 1, 2}) + data),
       "wav: invalid block align 2"},
      {"rate 0", riffWave(wavFmtChunk({2, 0, 16}) + data), "wav: invalid sample rate 0"},
      {"not RIFF", "RIFX" + riffWave(wavFmtChunk({2, 44100, 16}) + data).substr(4),
       "wav: not a RIFF/WAVE file"},
      {"short file", "RIFF", "wav: not a RIFF/WAVE file"},
      {"MP3 bytes", std::string("ID3\x04\x00\x00\x00\x00\x00\x00", 10) + std::string(100, 'x'),
       "wav: not a RIFF/WAVE file"},
      {"no data chunk", riffWave(wavFmtChunk({2, 44100, 16}) + wavChunk("LIST", "abc")),
       "wav: no data chunk"},
      {"data before fmt", riffWave(data + wavFmtChunk({2, 44100, 16})),
       "wav: data chunk before the fmt chunk"},
      {"short fmt", riffWave(wavChunk("fmt ", std::string(14, '\x01')) + data),
       "wav: fmt chunk too short"},
      {"fmt cut short", riffWave(wavFmtChunk({2, 44100, 16})).substr(0, 30),
       "wav: fmt chunk cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decode(c.bytes);
    EXPECT_EQ(d.openErr.message(), c.message);
  }
}

TEST(WavReader, DataCutShortEndsAtTheLastWholeFrame) {
  auto samples = randomSamples(2 * 100, 24, 5);
  std::string full =
      riffWave(wavFmtChunk({2, 44100, 24}) + wavChunk("data", pcmBytes(samples, 24)));
  auto want = pcmFrames(samples, 24, 2);
  // The header (44 bytes) and 10 whole frames of 6 bytes, then part of one.
  for (size_t extra : {0, 1, 5}) {
    SCOPED_TRACE(extra);
    // The data header still declares 600 bytes while 60, 61 or 65 follow. With 65 the eleventh
    // frame lacks a single byte and must be dropped all the same.
    auto d = decode(full.substr(0, 44 + 60 + extra));
    ASSERT_FALSE(d.openErr);
    EXPECT_FALSE(d.streamErr) << "a cut is the end, not an error";
    expectFrames(d.frames, std::vector<Frame>(want.begin(), want.begin() + 10));
  }
  // With the header alone the reader opens the file and gives no frames.
  auto none = decode(full.substr(0, 44));
  ASSERT_FALSE(none.openErr);
  EXPECT_TRUE(none.frames.empty());
}

// A source that fails once a number of bytes has been read.
class FailingSource final : public bv::ByteSource {
 public:
  FailingSource(std::string bytes, size_t failAt, bv::Error err)
      : bytes_(std::move(bytes)), failAt_(failAt), err_(err) {}
  bv::Result<size_t> read(unsigned char* buf, size_t len) override {
    // Tested before anything is copied, which also keeps failAt_ - pos_ below from wrapping
    // around.
    if (pos_ >= failAt_) return {0, err_};
    // A read that would cross failAt_ is shortened to end there, and the error comes with the next
    // call, so the bytes before it are delivered first. If the bytes run out earlier, the result
    // is 0 without an error.
    size_t n = std::min({len, failAt_ - pos_, bytes_.size() - pos_});
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return {n, bv::Error()};
  }

 private:
  std::string bytes_;
  size_t failAt_;
  size_t pos_ = 0;
  bv::Error err_;
};

TEST(WavReader, ReadErrorsPassThrough) {
  auto samples = randomSamples(2 * 100, 16, 9);
  std::string bytes =
      riffWave(wavFmtChunk({2, 44100, 16}) + wavChunk("data", pcmBytes(samples, 16)));
  bv::Error ioErr = bv::Error::make("read x.wav: input/output error");
  {
    // 20 bytes are the RIFF header and the fmt chunk's own header, so the failure meets the reader
    // as it goes for the format fields. It must report the source's error and not a chunk cut
    // short.
    FailingSource src(bytes, 20, ioErr);
    EXPECT_EQ(decode(src).openErr, ioErr) << "in the header";
  }
  // 44 header bytes, 30 frames of 4 bytes and half of the next: the 30 whole frames must arrive
  // along with the error.
  FailingSource src(bytes, 44 + 4 * 30 + 2, ioErr);
  auto d = decode(src);
  ASSERT_FALSE(d.openErr);
  EXPECT_EQ(d.streamErr, ioErr) << "in the data";
  EXPECT_EQ(d.frames.size(), 30u);
}

TEST(WavReader, ReadsWhatSoxWrites) {
  struct Case {
    const char* file;
    int rate;
  };
  const Case cases[] = {
      {"wav-u8-mono-22050", 22050},
      {"wav-u8-stereo-11025", 11025},
      {"wav-s16-mono-44100", 44100},
      {"wav-s16-stereo-32000", 32000},
      {"wav-s24-mono-48000", 48000},
      {"wav-s24-stereo-48000", 48000},
      {"wav-extensible-s24-mono-22050", 22050},
      {"wav-odd-chunks", 8000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto [file, err] = bv::InputFile::open(fixture(std::string(c.file) + ".wav"));
    ASSERT_FALSE(err) << err.message();
    auto d = decode(*file);
    ASSERT_FALSE(d.openErr) << d.openErr.message();
    EXPECT_EQ(d.rate, c.rate);
    auto want = readS32(fixture(std::string(c.file) + ".s32"));
    // Guards against an empty or missing reference, which would match a decoding that gave
    // nothing.
    ASSERT_GT(want.size(), 1000u);
    expectFrames(d.frames, want);
  }
  // A real float file must meet the same refusal as the float header built by hand.
  auto [file, err] = bv::InputFile::open(fixture("wav-float.wav"));
  ASSERT_FALSE(err);
  EXPECT_EQ(decode(*file).openErr.message(),
            "wav: unsupported format: IEEE float (only PCM is supported)");
}

}  // namespace
