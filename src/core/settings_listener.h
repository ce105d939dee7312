// What the settings in force tell the playback, which lies above this
// module: the playback attaches itself as the settings' one listener, and the
// settings bring it in line with the configuration first.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace bv {

// The two white-noise volumes of the configuration.
enum class NoiseLayer {
  kWN,   // wn_volume: music played from the white-noise folder
  kWN2,  // wn2_volume: the WN2 player
};

// Lock order: the calls below marked "under the settings lock" run with the
// settings lock held, which the listener may follow only by the engine's
// lock and the background stop timer's (an instant broadcast's decode lock
// comes before the settings lock).
class SettingsListener {
 public:
  virtual ~SettingsListener() = default;

  // The voice, music and duck volumes in force changed (under the settings
  // lock, after the configuration was saved).
  virtual void volumesChanged(int64_t tts, int64_t music, int64_t duck) = 0;
  // One white-noise volume in force changed (under the settings lock).
  virtual void noiseVolumeChanged(NoiseLayer layer, int64_t level) = 0;
  // Before the agent is switched on, never under the settings lock (opening
  // the device may take a while): opens the sound output once; its error
  // refuses the switch.
  virtual Error openOutput() = 0;
  // The active switch in force changed (under the settings lock).
  virtual void activeChanged(bool active) = 0;
};

}  // namespace bv
