// Our own reader of RIFF/WAVE files: integer PCM of 8 (unsigned), 16 or 24
// bits per sample, mono or stereo, with the plain or the extensible format
// header. Other formats (floating point, compressed) are refused.
#pragma once

#include <memory>

#include "audio/decode.h"
#include "audio/decode_file.h"

namespace bv {

// Reads the header up to the start of the sample data. The stream reads the
// rest from source, which must outlive it. Mono gives two equal channels; a
// data chunk cut short ends at the last whole frame.
Result<std::unique_ptr<FrameStream>> openWAV(ByteSource& source);

}  // namespace bv
