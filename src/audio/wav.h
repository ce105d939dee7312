// Our own reader of RIFF/WAVE files: integer PCM of 8 (unsigned), 16 or 24
// bits per sample, mono or stereo, with the plain or the extensible format
// header. Other formats (floating point, compressed) are refused.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/decode.h"
#include "audio/decode_file.h"

namespace bv {

// What the header of a WAV file says: the sample format and where the
// samples lie.
struct WAVHeader {
  int channels = 0;        // 1 or 2
  int rate = 0;            // frames a second
  int bytesPerSample = 0;  // 1 (unsigned), 2 or 3
  uint32_t dataBytes = 0;  // as the data chunk declares it
  int64_t dataOffset = 0;  // the bytes before the first sample
  int64_t frameBytes() const { return int64_t{channels} * bytesPerSample; }
};

// Reads the header up to the start of the sample data: at most 64 chunk
// headers, the "fmt " chunk (16..4,096 bytes) before the "data" chunk.
Result<WAVHeader> readWAVHeader(ByteSource& source);
// The frames that follow a header just read from source, which must outlive
// the stream. Mono gives two equal channels; a data chunk cut short ends at
// the last whole frame.
std::unique_ptr<FrameStream> wavFrames(ByteSource& source, const WAVHeader& header);
// readWAVHeader, then wavFrames.
Result<std::unique_ptr<FrameStream>> openWAV(ByteSource& source);

}  // namespace bv
