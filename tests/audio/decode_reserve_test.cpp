// How much memory decoding asks for before it knows: the room reserved from
// a decoder's guess is held to twice what the file's size allows, however
// long the file's header says it is. This program's allocations pass
// through the counters of support/heap_watch.h.
#include <gtest/gtest.h>

#include <algorithm>

#include "audio/wav.h"
#include "decode_support.h"
#include "support/heap_watch.h"
#include "support/tempdir.h"

namespace bvtest {
namespace {

// The largest single allocation fn makes.
template <class Fn>
size_t largestAllocation(Fn fn) {
  heap::reset();
  fn();
  return static_cast<size_t>(heap::largestBytes.load());
}

// What a file's size allows: about 5.5 frames of 16 bytes a byte (one byte
// of 8-bit mono PCM at 8 kHz), and twice that may be reserved.
size_t reserveBound(uint64_t fileBytes) {
  return static_cast<size_t>(2 * 44100.0 / 8000 * static_cast<double>(fileBytes) * 16);
}

// Small WAV files whose headers claim 4 GiB of data at a low rate, some
// with a large chunk of other data before it: the size makes the guess, and
// without the bound a few hundred kilobytes reserve up to 256 MiB.
TEST(DecodeAudioReserve, AHeaderClaimingAHugeLengthReservesNoMoreThanTheSizeAllows) {
  TempDir dir;
  struct Case {
    const char* name;
    int rate, bits, channels;
    size_t dataBytes;   // really there
    size_t otherBytes;  // a chunk of something else before the data
    size_t frames;      // decoded
  } cases[] = {
      {"1 kHz 8-bit mono behind 100 KB of notes", 1000, 8, 1, 1000, 100'000, 44100},
      {"2 kHz 16-bit stereo behind 300 KB of notes", 2000, 16, 2, 8000, 300'000, 44100},
      {"1 kHz 8-bit mono, nothing else", 1000, 8, 1, 20'000, 0, 882'000},
      {"44.1 kHz 16-bit stereo", 44100, 16, 2, 40'000, 0, 10'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = pcmBytes(randomSamples(c.dataBytes / (c.bits / 8), c.bits, 7), c.bits);
    std::string file = riffWave(wavFmtChunk({c.channels, c.rate, c.bits}) +
                                wavChunk("LIST", std::string(c.otherBytes, 'n')) + "data" +
                                le32(0xFFFFFFF0u) + data);
    std::string path = dir.file("claims.wav");
    writeAll(path, file);

    auto [file2, openErr] = bv::InputFile::open(path);
    ASSERT_FALSE(openErr) << openErr.message();
    auto [stream, wavErr] = bv::openWAV(*file2);
    ASSERT_FALSE(wavErr) << wavErr.message();
    EXPECT_LE(bv::reservedFrames(*stream, static_cast<int64_t>(file.size())) * 16,
              reserveBound(file.size()));

    bv::Result<bv::ClipRef> decoded;
    size_t most = largestAllocation([&] { decoded = bv::decodeAudio(path); });
    ASSERT_FALSE(decoded.err) << decoded.err.message();
    EXPECT_NEAR(static_cast<double>(decoded.value()->samples.size()), static_cast<double>(c.frames),
                100);
    // Beyond the bound only as the decoded frames themselves grow.
    EXPECT_LE(most, std::max(reserveBound(file.size()), 2 * c.frames * 16));
  }
}

}  // namespace
}  // namespace bvtest
