// Arbitrary bytes as an ".mp3" or ".wav" file for decodeAudio and as the MP3
// data of an instant broadcast: a clip or an error, never both; an instant
// clip fits its budget exactly as decoding counts it and, where the file
// decodes too, holds the same frames as the file's clip.
// max_len: 4096
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "audio/clip.h"
#include "audio/decode.h"
#include "base/fs.h"
#include "fuzz_support.h"

namespace {

constexpr int64_t kBytesPerFrame = 16;

void checkClip(const bv::ClipRef& clip, const bv::Error& err) {
  BV_FUZZ_CHECK(static_cast<bool>(clip) != static_cast<bool>(err));
  if (!clip) return;
  BV_FUZZ_CHECK(!clip->samples.empty());
  for (const bv::Frame& f : clip->samples) {
    BV_FUZZ_CHECK(std::isfinite(f.left) && std::isfinite(f.right));
  }
}

bool sameFrames(const bv::AudioClip& a, const bv::AudioClip& b) {
  if (a.samples.size() != b.samples.size()) return false;
  for (size_t i = 0; i < a.samples.size(); i++) {
    if (a.samples[i].left != b.samples[i].left || a.samples[i].right != b.samples[i].right)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool asWAV = (data[0] & 1) != 0;
  std::string_view bytes = bvfuzz::bytesOf(data + 1, size - 1);
  static const std::string mp3Path = bv::fs::joinPath(bvfuzz::scratchDir(), "clip.mp3");
  static const std::string wavPath = bv::fs::joinPath(bvfuzz::scratchDir(), "clip.wav");
  const std::string& path = asWAV ? wavPath : mp3Path;
  BV_FUZZ_CHECK(!bv::fs::writeFile(path, bytes));

  auto [clip, err] = bv::decodeAudio(path);
  checkClip(clip, err);
  if (clip) BV_FUZZ_CHECK(clip->name == bv::fs::baseName(path));
  if (asWAV) return 0;

  // The instant decoder, within exactly the bytes of the file's clip: the
  // same frames, unless the data ends in an error the file's decoding
  // forgives; with a byte less, the size error. Data that does not decode as
  // a file does not decode as data either.
  constexpr int64_t kRoomy = int64_t{32} << 20;
  int64_t budget = clip ? static_cast<int64_t>(clip->samples.size()) * kBytesPerFrame : kRoomy;
  auto [instant, instantErr] = bv::decodeInstantMP3(bytes, budget, "instant-1.mp3");
  checkClip(instant, instantErr);
  if (!instant) {
    BV_FUZZ_CHECK(!bv::is(instantErr, bv::errInstantTooLarge()));
    return 0;
  }
  BV_FUZZ_CHECK(instant->name == "instant-1.mp3");
  BV_FUZZ_CHECK(clip && sameFrames(*clip, *instant));
  auto [over, overErr] = bv::decodeInstantMP3(bytes, budget - 1);
  BV_FUZZ_CHECK(!over && bv::is(overErr, bv::errInstantTooLarge()));
  return 0;
}
