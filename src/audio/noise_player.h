// The white-noise layer of the mixer: one decoded clip looped without a
// seam at its own volume, with the media-relative name it was started from
// for the status. It is never ducked and ignores the music's pause.
//
// A plain record: the engine's lock guards it (audio.h), and it takes no
// lock of its own.
#pragma once

#include <cstdint>
#include <string>

#include "audio/clip.h"
#include "audio/track_preparer.h"

namespace bv {

struct WN2InfoResult {
  bool playing = false;
  std::string folder;  // the media-relative name as the caller gave it
};

class NoisePlayer {
 public:
  // The clips the player lets go are freed through the preparer, off the
  // output thread.
  NoisePlayer(TrackPreparer& retirer, int64_t volume) : retirer_(retirer), volume_(volume) {}

  // Loops clip from its start, in place of the clip looping now; clip and
  // folder are taken (folder is swapped with the old name).
  void play(ClipRef& clip, std::string& folder);
  void stop();

  // The frames of one run, bounded to the end of the loop (which starts
  // again in the very next frame); nothing when off.
  const Frame* beginRun(int64_t& n);
  void endRun(const Frame* frames, int64_t n) {
    if (frames) pos_ += n;
  }

  int64_t volume() const { return volume_; }
  void setVolume(int64_t level) { volume_ = level; }
  bool playing() const { return clip_ != nullptr; }
  WN2InfoResult info() const { return {playing(), folder_}; }
  int64_t position() const { return pos_; }

 private:
  TrackPreparer& retirer_;
  ClipRef clip_;
  int64_t pos_ = 0;
  std::string folder_;
  int64_t volume_;
};

}  // namespace bv
