// Our own reader of RIFF/WAVE files: integer PCM of 8 (unsigned), 16 or 24
// bits per sample, mono or stereo, with the plain or the extensible format
// header. Other formats (floating point, compressed) are refused.
#pragma once

#include <memory>
#include <string>

#include "audio/decode.h"
#include "audio/decode_file.h"

namespace bv {

// Reads the header up to the start of the sample data: at most 64 chunk
// headers, the "fmt " chunk (16..4,096 bytes) before the "data" chunk. The stream reads the
// rest from source, which must outlive it. Mono gives two equal channels; a
// data chunk cut short ends at the last whole frame.
Result<std::unique_ptr<FrameStream>> openWAV(ByteSource& source);

// 0 when the file is a WAV file the agent plays without conversion: one
// that openWAV accepts (PCM of 8, 16 or 24 bits, one or two channels) at
// 8,000..48,000 Hz; 2 otherwise. Reads only the headers.
int wnConversionState(const std::string& path);

}  // namespace bv
