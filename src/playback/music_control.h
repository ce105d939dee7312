// The music and the white noise of the shop, played by hand (the device
// API): a file or a folder as the music, the next and previous track, seek
// and pause, a WAV file looped as white noise, and their status objects.
// Music and white noise from the white-noise folder yield to each other.
// Every start is one of its own: the play generation moves on.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"

namespace bv {

class AudioEngine;

// How a music file plays.
enum class MusicRepeat { kOnce, kLoop };
// The order of a folder's tracks.
enum class MusicOrder { kByName, kRandom };

class MusicControl {
 public:
  // The clock gives the status objects' time.
  MusicControl(AudioEngine& audio, Clock& clock) : audio_(audio), clock_(clock) {}
  MusicControl(const MusicControl&) = delete;
  MusicControl& operator=(const MusicControl&) = delete;

  // The file at path as the music; name is the media-relative name the
  // client gave, which white noise of another file yields to.
  Error playFile(const std::string& path, MusicRepeat repeat, const std::string& name);
  // The folder's tracks as the music; name as for playFile.
  Error playFolder(const std::string& folder, MusicOrder order, const std::string& name);
  Error next();
  Error previous();
  Error seek(int64_t seconds);
  // Pauses the music, or resumes it when paused.
  void pause();
  void stop();
  bool playing();

  // The WAV file at path looped as the white noise; label is the name its
  // status shows. Music from the white-noise folder yields to it.
  Error playWhiteNoise(const std::string& path, const std::string& label);
  void stopWhiteNoise();

  // The music player's status object (its volume is the configuration's
  // music volume, or the white-noise volume for the white-noise folder).
  json::Value sdStatus(const Config& cfg);
  // The WN2 player's status object.
  json::Value wn2Status();

 private:
  AudioEngine& audio_;
  Clock& clock_;
};

}  // namespace bv
