// Decoding MP3 and WAV sources completely into 44,100 Hz stereo clips within
// the memory limits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "audio/clip.h"
#include "base/error.h"

namespace bv {

// A source of stereo frames at its own sample rate (an MP3 or WAV decoder).
class FrameStream {
 public:
  virtual ~FrameStream() = default;
  virtual int sampleRate() const = 0;
  // Fills up to max frames; 0 means the end (or an error, see err()).
  virtual size_t read(Frame* out, size_t max) = 0;
  // The decoder's error once the stream has ended early; empty otherwise.
  virtual Error err() const = 0;
  // A guess, made before the first read, of how many frames the stream holds
  // when its source is sourceBytes long; used only to reserve room. 0 when
  // there is no good guess.
  virtual int64_t estimateFrames(int64_t sourceBytes) const {
    (void)sourceBytes;
    return 0;
  }
};

// A file named by path: voice tracks, chimes, music, white noise, uploads.
Result<ClipRef> decodeAudio(const std::string& path);

// The playability code of a white-noise file: 0 when it plays as it is, a
// ".wav" file at 8,000..48,000 Hz that decodeAudio accepts; 2 otherwise.
// Makes decodeAudio's own checks of the size and the header (PCM of 8, 16
// or 24 bits, one or two channels, at least one whole frame, not too long)
// without decoding a sample.
int wnConversionState(const std::string& path);

// MP3 data of an instant broadcast, within a budget in bytes (16 a frame),
// as a clip of that name.
Result<ClipRef> decodeInstantMP3(std::string_view mp3, int64_t budget, std::string name = "");
// A configured chime or special track of an instant broadcast.
Result<ClipRef> decodeInstantPath(const std::string& path, int64_t budget);
Result<ClipRef> decodeInstantStream(FrameStream& stream, int sourceRate, int64_t budget,
                                    std::string name = "");

// The room decodeAudio reserves up front for the frames of a file of
// fileBytes bytes: the stream's guess in output frames, held to twice what
// the file's size allows (about 5.5 frames a byte, the densest source
// played) and to the decoding limit. 0 when there is no guess.
size_t reservedFrames(const FrameStream& stream, int64_t fileBytes);

// Which file names count as audio files.
enum class AudioNames {
  kMP3OrWAV,
  kWAVOnly,  // white noise plays WAV files only
};

// Whether the name ends in ".mp3" or ".wav" (only ".wav" for kWAVOnly), in
// any letter case; the extension starts at the last dot after the last slash
// or backslash.
bool isAudioFile(const std::string& name, AudioNames which);

// The instant size error, recognised by identity.
const Error& errInstantTooLarge();

}  // namespace bv
