/*
 * Checks audio decoding end to end: real MP3 and WAV fixtures, or files built byte by byte in a
 * TempDir, go through the decoders, and the resulting clip or error text is compared with exact
 * expectations. Two families are covered: decodeAudio, which reads a path, and the instant
 * functions, which take a stream, bytes or a path together with a byte budget. Both deliver 44100
 * Hz stereo frames of 16 bytes, so frame counts and memory limits convert by that factor. The
 * families differ on damaged input: decodeAudio keeps the frames it got before the damage, while
 * the instant functions return the decoder's error and no clip.
 */
#include "audio/decode.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "audio/decode_file.h"
#include "audio/decode_support.h"
#include "audio/mp3.h"
#include "support/tempdir.h"

namespace {

using bv::Frame;
using namespace bvtest;

// The upper bound is 256 MiB (2^28 bytes) and is itself allowed; the tests use 268435457, one byte
// more, as the smallest size refused.
constexpr const char* kSizeMessage = "audio file size must be 1..268435456 bytes";

void copyFile(const std::string& from, const std::string& to) {
  writeAll(to, readAll(from));
}

// Every frame the MP3 decoder delivers at the source rate.
std::vector<Frame> sourceFrames(const std::string& mp3File, int* rate) {
  // The function returns a value, so the ASSERT_ macros, which return nothing, can't be used here.
  // The path must therefore name an MP3 that opens.
  auto [file, err] = bv::InputFile::open(mp3File);
  EXPECT_FALSE(err);
  auto [stream, serr] = bv::openMP3(*file);
  EXPECT_FALSE(serr) << serr.message();
  *rate = stream->sampleRate();
  std::vector<Frame> out;
  Frame buf[1024];
  while (size_t n = stream->read(buf, 1024)) out.insert(out.end(), buf, buf + n);
  return out;
}

// The number of output frames k with floor(k * rate / 44100) below n.
size_t outputFrames(size_t n, int rate) {
  // Output frame k is taken at source position k * ratio, which must lie on a frame that exists.
  // With n = 3 at 22050 Hz the ratio is 0.5: k = 0 to 5 land on frames 0, 0, 1, 1, 2, 2, k = 6
  // lands on 3 and stops the loop, so the result is 6.
  double ratio = static_cast<double>(rate) / 44100;
  size_t k = 0;
  while (static_cast<size_t>(std::floor(static_cast<double>(k) * ratio)) < n) ++k;
  return k;
}

TEST(DecodeAudio, ChecksTheFileSizeFirst) {
  TempDir dir;
  writeAll(dir.file("empty.mp3"), "");
  writeAll(dir.file("empty.txt"), "");
  // A RIFF header with a format chunk but no data chunk. The size message must win over whatever
  // the WAV reader would say about that content.
  writeSparse(dir.file("big.wav"), riffWave(wavFmtChunk({})), 268435457);
  struct Case {
    std::string file;
    std::string message;
  };
  const Case cases[] = {
      {"empty.mp3", kSizeMessage},
      {"empty.txt", kSizeMessage},  // before the extension is looked at
      {"big.wav", kSizeMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto [clip, err] = bv::decodeAudio(dir.file(c.file));
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(clip, nullptr);
  }
  // A missing file fails at the size query, before any open, hence the "stat " prefix. Searching
  // with rfind from position 0 is a test that the text starts with the prefix.
  auto [clip, err] = bv::decodeAudio(dir.file("missing.mp3"));
  EXPECT_TRUE(bv::is(err, bv::errNotExist())) << err.message();
  EXPECT_EQ(err.message().rfind("stat ", 0), 0u) << err.message();
}

TEST(DecodeAudio, ExtensionRule) {
  TempDir dir;
  // A folder whose own name ends in .mp3 shows that a dot in the folder part does not count as the
  // file's extension.
  std::filesystem::create_directory(dir.file("folder.mp3"));
  struct Case {
    std::string name;
    std::string content;  // fixture to copy
    std::string message;  // empty: decodes
  };
  // The extension runs from the last dot of the file name and is matched without regard to case,
  // but the error repeats it as written. A bare ".mp3" counts as an extension here, unlike in
  // std::filesystem, where such a name has none. The refused cases all hold valid MP3 data, so
  // only the name can be the cause.
  const Case cases[] = {
      {"speech.MP3", "speech-44100-mono.mp3", ""},
      {"tone.Wav", "tone-440-1s.wav", ""},
      {".mp3", "speech-44100-mono.mp3", ""},
      {"speech.mp3.txt", "speech-44100-mono.mp3", "unsupported audio format: .txt"},
      {"speech.Mp4", "speech-44100-mono.mp3", "unsupported audio format: .Mp4"},
      {"speechmp3", "speech-44100-mono.mp3", "unsupported audio format: "},
      {"speech.", "speech-44100-mono.mp3", "unsupported audio format: ."},
      {"folder.mp3/speech", "speech-44100-mono.mp3", "unsupported audio format: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.name);
    copyFile(fixture(c.content), path);
    auto [clip, err] = bv::decodeAudio(path);
    if (c.message.empty()) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(clip->name, std::filesystem::path(c.name).filename().string());
      // The shortest fixture here, the one second tone, gives 44100 frames.
      EXPECT_GT(clip->samples.size(), 40000u);
    } else {
      EXPECT_EQ(err.message(), c.message);
    }
  }
}

TEST(DecodeAudio, ResamplesMP3ToTheOutputRate) {
  for (int rate : {22050, 44100, 48000}) {
    for (std::string ch : {"mono", "stereo"}) {
      std::string file = fixture("speech-" + std::to_string(rate) + "-" + ch + ".mp3");
      SCOPED_TRACE(file);
      int srcRate = 0;
      // Decodes the same file without resampling, to learn how many source frames the expected
      // output count has to be worked out from.
      auto src = sourceFrames(file, &srcRate);
      EXPECT_EQ(srcRate, rate);
      auto [clip, err] = bv::decodeAudio(file);
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(clip->samples.size(), outputFrames(src.size(), rate));
      // About the 5.6 s that espeak-ng spoke.
      EXPECT_NEAR(clip->samples.size() / 44100.0, 5.64, 0.1);
      if (ch == "mono") {
        // A mono source is copied to both channels, and resampling must treat them alike, so the
        // comparison is exact.
        for (const auto& f : clip->samples) ASSERT_EQ(f.left, f.right);
      }
    }
  }
}

TEST(DecodeAudio, ResamplesWAV) {
  TempDir dir;
  struct Case {
    int rate;
    size_t frames;
    size_t want;
  };
  // The length in seconds must be kept: 4000 frames at 8000 Hz last half a second, which is 22050
  // frames at 44100 Hz.
  const Case cases[] = {
      {48000, 48000, 44100},
      {22050, 22050, 44100},
      {8000, 4000, 22050},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    // Two samples make one stereo frame. The rate doubles as the seed, so each case has its own
    // data and repeats it on every run.
    auto samples = randomSamples(2 * c.frames, 16, static_cast<uint32_t>(c.rate));
    std::string path = dir.file(std::to_string(c.rate) + ".wav");
    writeAll(path,
             riffWave(wavFmtChunk({2, c.rate, 16}) + wavChunk("data", pcmBytes(samples, 16))));
    auto [clip, err] = bv::decodeAudio(path);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(clip->samples.size(), c.want);
  }
}

TEST(DecodeAudio, A44100HzSourcePassesThroughUnchanged) {
  TempDir dir;
  for (int bits : {16, 24}) {
    for (int channels : {1, 2}) {
      SCOPED_TRACE(testing::Message() << bits << " bits, " << channels << " channels");
      // The odd frame count matters for 24-bit mono: 30001 * 3 = 90003 bytes, so the data chunk is
      // followed by a pad byte, which must not be taken for audio.
      auto samples = randomSamples(static_cast<size_t>(channels) * 30001, bits,
                                   static_cast<uint32_t>(bits * channels));
      std::string path = dir.file("pcm.wav");
      writeAll(path, riffWave(wavFmtChunk({channels, 44100, bits}) +
                              wavChunk("data", pcmBytes(samples, bits))));
      auto [clip, err] = bv::decodeAudio(path);
      ASSERT_FALSE(err) << err.message();
      auto want = pcmFrames(samples, bits, channels);
      ASSERT_EQ(clip->samples.size(), want.size());
      // Comparing bytes is stricter than comparing doubles: even a zero that changed its sign
      // would fail.
      EXPECT_EQ(std::memcmp(clip->samples.data(), want.data(), want.size() * sizeof(Frame)), 0);
      EXPECT_EQ(clip->name, "pcm.wav");
    }
  }
}

// The limit is on decoded memory, not on file size: 16777216 frames of 16 bytes are exactly 256
// MiB, although the 16-bit mono file holding them is only about 32 MiB.
TEST(DecodeAudio, DecodedSizeLimit) {
  // Sparse WAVs of silence: the data is never written to the disk.
  TempDir dir;
  struct Case {
    const char* name;
    int bits;
    uint64_t frames;  // declared in the data chunk
    uint64_t fileSize;
    std::string message;
  };
  // 12 bytes of RIFF header, 24 of format chunk and 8 of data chunk header.
  const uint64_t header = 44;
  const Case cases[] = {
      {"at the limit", 16, 16777216, header + 2 * 16777216, ""},
      {"one frame over", 16, 16777217, header + 2 * 16777217, "decoded audio exceeds memory limit"},
      // The largest file allowed passes the size check and then fails here.
      {"largest file", 8, 268435456 - header, 268435456, "decoded audio exceeds memory limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("silence.wav");
    // The first 40 bytes end just after the "data" id, which cuts off the zero length of the empty
    // chunk so that the real one can take its place. The RIFF size still describes the empty file,
    // and the case at the limit shows that decoding does not depend on it.
    std::string head =
        riffWave(wavFmtChunk({1, 44100, c.bits}) + wavChunk("data", "")).substr(0, 40) +
        le32(static_cast<uint32_t>(c.frames * static_cast<uint64_t>(c.bits / 8)));
    writeSparse(path, head, c.fileSize);
    auto [clip, err] = bv::decodeAudio(path);
    if (c.message.empty()) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(clip->samples.size(), c.frames);
    } else {
      EXPECT_EQ(err.message(), c.message);
      EXPECT_EQ(clip, nullptr);
    }
  }
}

TEST(DecodeAudio, LeavesLittleRoomUnused) {
  // The array is sized from a guess where the source allows one; a guess
  // that was far too high is trimmed.
  TempDir dir;
  uint32_t tagSize = 1 << 20;  // an ID3v2 tag of zero padding makes the guess 20 times too high
  // ID3v2 stores the tag size as four bytes of seven bits each, high bits first: 1 << 20 becomes
  // 00 40 00 00. The explicit length 6 is needed because the literal holds zero bytes, at which
  // the string would otherwise end.
  std::string tag = std::string("ID3\x04\x00\x00", 6) + static_cast<char>((tagSize >> 21) & 0x7F) +
                    static_cast<char>((tagSize >> 14) & 0x7F) +
                    static_cast<char>((tagSize >> 7) & 0x7F) + static_cast<char>(tagSize & 0x7F) +
                    std::string(tagSize, '\0');
  writeAll(dir.file("tagged.mp3"), tag + readAll(fixture("speech-48000-stereo.mp3")));
  auto wav = readAll(fixture("speech-44100-stereo.wav"));
  // The header still declares the full length, so a guess taken from it would be about twice what
  // the file can deliver.
  writeAll(dir.file("cut.wav"), wav.substr(0, wav.size() / 2));
  for (std::string path : {fixture("speech-44100-stereo.mp3"), fixture("speech-22050-mono.mp3"),
                           dir.file("tagged.mp3"), fixture("speech-44100-stereo.wav"),
                           fixture("wav-u8-mono-22050.wav"), dir.file("cut.wav")}) {
    SCOPED_TRACE(path);
    auto [clip, err] = bv::decodeAudio(path);
    ASSERT_FALSE(err) << err.message();
    EXPECT_GT(clip->samples.size(), 44100u);
    // At most an eighth of the size may stay unused: a clip of 88200 frames may have room for
    // 99225.
    EXPECT_LE(clip->samples.capacity(), clip->samples.size() + clip->samples.size() / 8);
  }
}

// Both files are well-formed but hold no whole frame. The five bytes of the second are padded to
// six in the file, exactly one 24-bit stereo frame, so the declared length has to decide and not
// the bytes present.
TEST(DecodeAudio, NoSamples) {
  TempDir dir;
  writeAll(dir.file("empty.wav"), riffWave(wavFmtChunk({}) + wavChunk("data", "")));
  // Less than one frame of 24-bit stereo.
  writeAll(dir.file("partial.wav"),
           riffWave(wavFmtChunk({2, 44100, 24}) + wavChunk("data", "abcde")));
  for (const char* name : {"empty.wav", "partial.wav"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(bv::decodeAudio(dir.file(name)).err.message(), "audio file contains no samples");
  }
}

TEST(DecodeAudio, DecoderErrorsPassThrough) {
  TempDir dir;
  writeAll(dir.file("text.mp3"), std::string(5000, 'x'));
  writeAll(dir.file("text.wav"), std::string(5000, 'x'));
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {fixture("wav-float.wav"), "wav: unsupported format: IEEE float (only PCM is supported)"},
      {dir.file("text.wav"), "wav: not a RIFF/WAVE file"},
      {dir.file("text.mp3"), "mp3: "},  // libmpg123's own text follows
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [clip, err] = bv::decodeAudio(c.path);
    ASSERT_TRUE(err);
    // Only the start of the text is compared, as long as the expected message is.
    EXPECT_EQ(err.message().substr(0, c.message.size()), c.message);
    EXPECT_EQ(clip, nullptr);
  }
}

// An error in the middle of the stream is not passed on once there are frames: the clip ends early
// and the call succeeds. Only the first half of the shortened clip is compared frame by frame.
TEST(DecodeAudio, DamagedMP3GivesTheFramesBeforeTheDamage) {
  auto full = bv::decodeAudio(fixture("speech-44100-stereo.mp3"));
  ASSERT_FALSE(full.err);
  for (const char* name : {"speech-truncated.mp3", "speech-garbage.mp3"}) {
    SCOPED_TRACE(name);
    auto [clip, err] = bv::decodeAudio(fixture(name));
    ASSERT_FALSE(err) << err.message();
    EXPECT_GT(clip->samples.size(), full.value()->samples.size() / 4);
    EXPECT_LT(clip->samples.size(), full.value()->samples.size());
    // Up to the damage the audio is the same.
    for (size_t i = 0; i < clip->samples.size() / 2; ++i) {
      ASSERT_EQ(clip->samples[i].left, full.value()->samples[i].left) << i;
    }
  }
}

// ---- the instant family ----

std::vector<Frame> ramp(size_t n) {
  // Each frame differs from the others and its channels have opposite signs, so frames lost,
  // repeated or swapped between channels show up: frame 2500 is {0.25, -0.25}.
  std::vector<Frame> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = {i / 1e4, -(i / 1e4)};
  return out;
}

TEST(DecodeInstantStream, Budget) {
  struct Case {
    size_t frames;
    int rate;
    int64_t budget;
    size_t want;  // 0: errInstantTooLarge
  };
  // The budget is in bytes of decoded output. For 1000 frames, 15999 bytes fall one short of the
  // 16000 needed; for one second at 48000 Hz the 44100 resampled frames count, so 705600 bytes
  // suffice and 705599 do not.
  const Case cases[] = {
      {1000, 44100, 15, 0},
      {1, 44100, 15, 0},
      {1, 44100, 16, 1},
      {1000, 44100, 16000, 1000},  // exactly frames x 16
      {1000, 44100, 15999, 0},
      {1000, 44100, 16, 0},
      {3000, 44100, 3000 * 16, 3000},  // over several chunks
      {3000, 44100, 3000 * 16 - 1, 0},
      {48000, 48000, 44100 * 16, 44100},  // counted after resampling
      {48000, 48000, 44100 * 16 - 1, 0},
      {1000, 44100, int64_t{1} << 40, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.frames << " frames at " << c.rate << ", budget " << c.budget);
    // At most 300 frames come back per read, so a budget that runs out does so after several
    // reads, not within the first.
    MemoryFrames stream(ramp(c.frames), c.rate, {300});
    auto [clip, err] = bv::decodeInstantStream(stream, c.rate, c.budget);
    if (c.want == 0) {
      EXPECT_TRUE(bv::is(err, bv::errInstantTooLarge()));
      EXPECT_EQ(err.message(),
                "instant decoded audio exceeds memory limit (32 MiB/job, 128 MiB/queue)");
      EXPECT_EQ(clip, nullptr);
      // A budget below 16 bytes can't hold even one frame, so the stream must not be touched.
      if (c.budget < 16) {
        EXPECT_EQ(stream.reads, 0) << "fails before decoding";
      }
    } else {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(clip->samples.size(), c.want);
      // Spare capacity would be memory the budget does not account for, so even the budget of 1 <<
      // 40 must leave room for the decoded frames only.
      EXPECT_EQ(clip->samples.capacity(), c.want) << "an array of exact size";
      EXPECT_EQ(clip->name, "");
    }
  }
}

TEST(DecodeInstantStream, EndOfStream) {
  bv::Error decoderErr = bv::Error::make("mp3: broken frame");
  struct Case {
    const char* name;
    size_t frames;
    bv::Error endErr;
    std::string message;
  };
  // The 2000 frames read before the error are dropped. With no frames at all, the decoder's error
  // takes precedence over the message about missing samples.
  const Case cases[] = {
      {"error after frames", 2000, decoderErr, decoderErr.message()},
      {"error before any frame", 0, decoderErr, decoderErr.message()},
      {"no frames", 0, {}, "MP3/audio contains no samples"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFrames stream(ramp(c.frames), 44100, {}, c.endErr);
    auto [clip, err] = bv::decodeInstantStream(stream, 44100, int64_t{1} << 30);
    EXPECT_EQ(err.message(), c.message);
    if (c.endErr) {
      EXPECT_EQ(err, c.endErr) << "the decoder's own error value";
    }
    EXPECT_EQ(clip, nullptr);
  }
  // Ten frames of 16 bytes fill the budget of 160 exactly, and at 44100 Hz they must come out bit
  // for bit as they went in.
  MemoryFrames ok(ramp(10), 44100);
  auto [clip, err] = bv::decodeInstantStream(ok, 44100, 160);
  ASSERT_FALSE(err);
  EXPECT_EQ(std::memcmp(clip->samples.data(), ramp(10).data(), 10 * sizeof(Frame)), 0);
}

TEST(DecodeInstantMP3, DecodesBytesInMemory) {
  for (const char* name : {"speech-48000-stereo.mp3", "speech-22050-mono.mp3", "tone-440-1s.mp3"}) {
    SCOPED_TRACE(name);
    auto fromFile = bv::decodeAudio(fixture(name));
    ASSERT_FALSE(fromFile.err);
    // The count from decodeAudio sets the smallest budget that works; one byte less must fail.
    size_t frames = fromFile.value()->samples.size();
    auto [clip, err] =
        bv::decodeInstantMP3(readAll(fixture(name)), static_cast<int64_t>(frames) * 16);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(clip->name, "");
    ASSERT_EQ(clip->samples.size(), frames);
    EXPECT_EQ(clip->samples.capacity(), frames);
    EXPECT_EQ(
        std::memcmp(clip->samples.data(), fromFile.value()->samples.data(), frames * sizeof(Frame)),
        0);
    EXPECT_TRUE(bv::is(
        bv::decodeInstantMP3(readAll(fixture(name)), static_cast<int64_t>(frames) * 16 - 1).err,
        bv::errInstantTooLarge()));
  }
}

TEST(DecodeInstantMP3, DecoderErrors) {
  // A cut file ends quietly at the cut; bytes without a frame sync in the
  // middle are an error of the decoder, which the instant family reports.
  auto truncated = bv::decodeInstantMP3(readAll(fixture("speech-truncated.mp3")), int64_t{1} << 30);
  ASSERT_FALSE(truncated.err) << truncated.err.message();
  EXPECT_EQ(truncated.value()->samples.size(),
            bv::decodeAudio(fixture("speech-truncated.mp3")).value()->samples.size());

  // The same fixture that decodeAudio turns into a shortened clip.
  auto garbage = bv::decodeInstantMP3(readAll(fixture("speech-garbage.mp3")), int64_t{1} << 30);
  ASSERT_TRUE(garbage.err);
  EXPECT_EQ(garbage.err.message().rfind("mp3: ", 0), 0u) << garbage.err.message();

  // Empty input also gets an error from the decoder, not the message about missing samples.
  for (std::string bytes : {std::string(), std::string(3000, 'x')}) {
    auto [clip, err] = bv::decodeInstantMP3(bytes, int64_t{1} << 30);
    EXPECT_EQ(err.message().rfind("mp3: ", 0), 0u) << err.message();
    EXPECT_EQ(clip, nullptr);
  }
}

TEST(DecodeInstantPath, Files) {
  TempDir dir;
  writeAll(dir.file("empty.mp3"), "");
  writeSparse(dir.file("big.wav"), riffWave(wavFmtChunk({})), 268435457);
  // Valid WAV content under a name that is not allowed, so only the extension can cause the
  // refusal.
  copyFile(fixture("tone-440-1s.wav"), dir.file("chime.txt"));
  copyFile(fixture("tone-440-1s.wav"), dir.file("chime.WAV"));
  struct Case {
    std::string path;
    int64_t budget;
    std::string message;  // empty: decodes
  };
  const int64_t big = int64_t{1} << 30;
  // The tone is exactly 44100 frames, so 44100 * 16 bytes is the smallest budget it fits.
  const Case cases[] = {
      {dir.file("chime.WAV"), big, ""},
      {dir.file("chime.WAV"), 44100 * 16, ""},
      {fixture("speech-48000-mono.mp3"), big, ""},
      {dir.file("chime.WAV"), 44100 * 16 - 1,
       "instant decoded audio exceeds memory limit (32 MiB/job, 128 MiB/queue)"},
      {dir.file("chime.WAV"), 15,
       "instant decoded audio exceeds memory limit (32 MiB/job, 128 MiB/queue)"},
      {dir.file("empty.mp3"), big, "configured audio file is empty or too large"},
      {dir.file("big.wav"), big, "configured audio file is empty or too large"},
      {dir.file("chime.txt"), big, "configured chime must be an MP3 or WAV file"},
      {fixture("wav-float.wav"), big,
       "wav: unsupported format: IEEE float (only PCM is supported)"},
      {fixture("speech-garbage.mp3"), big, "mp3: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.budget));
    auto [clip, err] = bv::decodeInstantPath(c.path, c.budget);
    if (c.message.empty()) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(clip->name, std::filesystem::path(c.path).filename().string());
      EXPECT_EQ(clip->samples.capacity(), clip->samples.size());
      EXPECT_EQ(clip->samples.size(), bv::decodeAudio(c.path).value()->samples.size());
    } else {
      EXPECT_EQ(err.message().substr(0, c.message.size()), c.message);
      EXPECT_EQ(clip, nullptr);
    }
  }
  // The failing step is the open here, while decodeAudio reports a missing file from its size
  // query; errNotExist matches both, the text does not.
  auto [clip, err] = bv::decodeInstantPath(dir.file("missing.mp3"), big);
  EXPECT_TRUE(bv::is(err, bv::errNotExist())) << err.message();
  EXPECT_EQ(err.message().rfind("open ", 0), 0u) << err.message();
}

}  // namespace
