// Bytes as a white-noise ".wav" file and through the in-memory RIFF reader:
// the playability code is 0 or 2 and agrees with the header, the file's size
// and what decodeAudio makes of it, and the frames are whole and in range.
// max_len: 4096
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/decode.h"
#include "audio/decode_file.h"
#include "audio/resample.h"
#include "audio/wav.h"
#include "base/fs.h"
#include "fuzz_support.h"

namespace {

// decodeAudio's limit on the frames of one file.
constexpr int64_t kMaxFrames = 268435456 / 16;
// Files that would decode to more are only opened, to keep inputs quick.
constexpr int64_t kDecodedFramesTried = int64_t{1} << 15;

bool finite(const bv::Frame& f) {
  return std::isfinite(f.left) && std::isfinite(f.right);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = bvfuzz::bytesOf(data, size);
  static const std::string path = bv::fs::joinPath(bvfuzz::scratchDir(), "noise.wav");
  BV_FUZZ_CHECK(!bv::fs::writeFile(path, bytes));
  int state = bv::wnConversionState(path);
  BV_FUZZ_CHECK(state == 0 || state == 2);

  bv::MemorySource source(bytes);
  auto [header, headerErr] = bv::readWAVHeader(source);
  int64_t frames = 0, decoded = 0;
  if (!headerErr) {
    BV_FUZZ_CHECK(header.channels == 1 || header.channels == 2);
    BV_FUZZ_CHECK(header.bytesPerSample >= 1 && header.bytesPerSample <= 3);
    BV_FUZZ_CHECK(header.rate > 0);
    BV_FUZZ_CHECK(header.dataOffset >= 12 && header.dataOffset <= static_cast<int64_t>(size));
    int64_t stored = static_cast<int64_t>(size) - header.dataOffset;
    frames = std::min<int64_t>(header.dataBytes, stored) / header.frameBytes();
    decoded = bv::resampledLength(frames, header.rate);
    // The frames of the data chunk as far as the bytes go: whole, in range,
    // mono as two equal channels.
    std::unique_ptr<bv::FrameStream> stream = bv::wavFrames(source, header);
    BV_FUZZ_CHECK(stream->sampleRate() == header.rate);
    bv::Frame buf[512];
    int64_t got = 0;
    for (size_t n; (n = stream->read(buf, 512)) > 0;) {
      for (size_t i = 0; i < n; i++) {
        BV_FUZZ_CHECK(std::fabs(buf[i].left) <= 1 && std::fabs(buf[i].right) <= 1);
        BV_FUZZ_CHECK(header.channels == 2 || buf[i].left == buf[i].right);
      }
      got += static_cast<int64_t>(n);
    }
    BV_FUZZ_CHECK(got == frames);
  }
  bool decodes = !headerErr && frames > 0 && decoded <= kMaxFrames;
  bool playable = decodes && header.rate >= 8000 && header.rate <= 48000;
  BV_FUZZ_CHECK(state == (playable ? 0 : 2));
  if (decodes && decoded > kDecodedFramesTried) return 0;

  auto [clip, err] = bv::decodeAudio(path);
  BV_FUZZ_CHECK(static_cast<bool>(err) == !decodes);
  BV_FUZZ_CHECK(static_cast<bool>(clip) == decodes);
  if (clip) {
    BV_FUZZ_CHECK(clip->name == "noise.wav");
    BV_FUZZ_CHECK(static_cast<int64_t>(clip->samples.size()) == decoded);
    for (const bv::Frame& f : clip->samples) BV_FUZZ_CHECK(finite(f));
  }
  return 0;
}
