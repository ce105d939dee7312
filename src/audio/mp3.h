// MP3 decoding through libmpg123, fed from a byte source (a file or bytes in
// memory). Output is stereo (mono sources give two equal channels) at the
// source's own sample rate.
#pragma once

#include <memory>

#include "audio/decode.h"
#include "audio/decode_file.h"

namespace bv {

// Decodes up to the first audio frame to learn the sample rate. The stream
// reads the rest from source, which must outlive it. The decoder's errors
// read "mp3: <libmpg123's text>".
Result<std::unique_ptr<FrameStream>> openMP3(ByteSource& source);

}  // namespace bv
