// Conversion of a frame stream to 44,100 Hz by 8-point Lagrange
// interpolation: output frame k lies at source position p = k * rate / 44100
// and takes the degree-7 polynomial through source frames floor(p)-3 ..
// floor(p)+4 (frames outside the source count as 0.0). Output ends once
// floor(p) reaches the number of source frames. A 44,100 Hz source passes
// through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/clip.h"
#include "audio/decode.h"

namespace bv {

// Frames pulled from the resampler at a time by the decoders.
inline constexpr size_t kDecodeChunkFrames = 1024;

// The number of frames the resampler makes of sourceFrames frames at
// sourceRate: the output frames k with floor(k * sourceRate / 44100) below
// sourceFrames.
int64_t resampledLength(int64_t sourceFrames, int sourceRate);

class Resampler {
 public:
  // sourceRate must be positive. The source is pulled in pieces as output is
  // asked for; only the few frames of history the filter needs are kept.
  Resampler(FrameStream& source, int sourceRate);

  // Fills up to max frames; 0 once the source is exhausted.
  size_t read(Frame* out, size_t max);

 private:
  // Makes source frames up to index last available, or reports false when
  // the source ends first. Frames below keepFrom are dropped.
  bool load(int64_t keepFrom, int64_t last);

  FrameStream& source_;
  bool passThrough_;
  double ratio_;
  int64_t next_ = 0;  // the next output frame
  bool ended_ = false;
  std::vector<Frame> buf_;  // source frames base_ .. base_ + len_ - 1
  int64_t base_ = 0;
  size_t len_ = 0;
};

}  // namespace bv
