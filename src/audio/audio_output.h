// The audio output: a player that pulls 44,100 Hz interleaved 16-bit stereo
// PCM from a reader on its own thread and writes it to the default device.
// The platform files (audio_output_posix.cpp, audio_output_windows.cpp)
// implement newOutputSink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/error.h"

namespace bv {

// Anything the audio output can pull PCM bytes from.
class AudioReader {
 public:
  virtual ~AudioReader() = default;
  // Fills buf with whole frames of interleaved 16-bit little-endian stereo
  // PCM and returns the number of bytes written.
  virtual Result<size_t> Read(uint8_t* buf, size_t len) = 0;
};

// Stops an output and waits for its pull thread.
using AudioCloseFunc = std::function<Error()>;
// Starts the audio output pulling from the reader; returns its close action.
using AudioSink = std::function<Result<AudioCloseFunc>(AudioReader&)>;

inline constexpr int kOutputChannels = 2;
inline constexpr int kOutputBytesPerFrame = 4;

// The system's audio output starter. Every call adds one player that pulls
// from the reader until its close action is called; a device that cannot be
// opened is reported as an error and nothing is kept.
Result<AudioCloseFunc> newOutputSink(AudioReader& reader);

}  // namespace bv
