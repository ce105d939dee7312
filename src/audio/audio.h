// The mixer and all playback state. This is the engine's outer shape that the
// rest of the agent talks to; playback itself is added behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace bv {

// Anything the audio output can pull PCM bytes from.
class AudioReader {
 public:
  virtual ~AudioReader() = default;
  // Fills buf with whole frames of interleaved 16-bit stereo PCM and returns
  // the number of bytes written.
  virtual Result<size_t> Read(uint8_t* buf, size_t len) = 0;
};

using AudioCloseFunc = std::function<Error()>;
// Starts the audio output pulling from the reader; returns its close action.
using AudioSink = std::function<Result<AudioCloseFunc>(AudioReader&)>;

// What the music player reports (for the status objects).
struct MusicInfoResult {
  std::string name;
  int64_t positionSeconds = 0;
  int64_t totalSeconds = 0;
  bool paused = false;
  std::string folder;
  bool autoPlay = false;
  bool loaded = false;
  bool random = false;
};

struct WN2InfoResult {
  bool playing = false;
  std::string folder;
};

class AudioEngine : public AudioReader {
 public:
  Result<size_t> Read(uint8_t* buf, size_t len) override;

  void SetEnabled(bool on);
  void SetVolumes(int64_t tts, int64_t music, int64_t duck);
  void SetWNVolumes(int64_t wn, int64_t wn2);
  void SetWNVolume(int64_t level);
  void SetWN2Volume(int64_t level);
  bool MusicPlaying();
  bool VoicePlaying();
  MusicInfoResult MusicInfo();
  WN2InfoResult WN2Info();
  // Arms the engine for an update installation when no voice is playing or
  // queued and it was not armed already.
  bool ArmUpdateIfIdle();
  void DisarmUpdate();
  void StopAll();
  Error Close();
  // Hands over the close action of a started audio output.
  void setSinkClose(AudioCloseFunc close);

  // Read-only views for tests and the status.
  struct Volumes {
    int64_t tts, music, duck, wn, wn2;
  };
  Volumes volumes();
  bool enabled();

 private:
  std::mutex mu;
  bool enabled_ = false;
  bool installArmed = false;
  int64_t ttsVolume = 80;
  int64_t musicVolume = 70;
  int64_t duckVolume = 128;
  int64_t wnVolume = 100;
  int64_t wn2Volume = 100;
  int64_t musicOverride = -1;
  int64_t duckOverride = -1;
  int64_t wn2Override = -1;
  AudioCloseFunc sinkClose = [] { return Error(); };
};

std::shared_ptr<AudioEngine> newAudioEngineWithSink();

// The system's audio output starter.
Result<AudioCloseFunc> newOutputSink(AudioReader& reader);

}  // namespace bv
