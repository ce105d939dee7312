// The music layer of the mixer: a playlist (one file, or a folder's MP3 and
// WAV files in name order) played one decoded track at a time, going on at
// the end of a track in order or in random steps, or ending there.
//
// A plain record: the engine's lock guards it (audio.h), and it takes no
// lock of its own. It never decodes: the next track is decoded ahead by the
// track preparer while the current one plays, and a step to a track that is
// not prepared is decoded by the engine with its lock released
// (stepRound, finishStep).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/clip.h"
#include "audio/track_preparer.h"
#include "base/context.h"
#include "base/error.h"

namespace bv {

// How a music start plays its file.
enum class Repeat { kOnce, kLoop };
// The order of a folder playlist.
enum class PlaylistOrder { kByName, kRandom };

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
  // The playlist entry at the current index ("." should the index lie
  // outside the playlist); empty without a playlist or a track.
  std::string file;
};

// A playlist about to become the music, its first track already decoded.
struct MusicStart {
  std::vector<std::string> files;
  ClipRef first;
  std::string folder;  // the name the status shows
  bool autoPlay = false;
  bool loop = false;
  std::optional<bool> random;  // the order is kept when not given
};

class MusicPlayer {
 public:
  // The clock gives the random playlist step; the preparer decodes the next
  // track ahead and takes the clips the player lets go.
  MusicPlayer(Clock& clock, TrackPreparer& preparer) : clock_(clock), preparer_(preparer) {}

  // Makes start the music from its first track (start's fields are swapped
  // with the player's, so the old playlist leaves with start).
  void start(MusicStart& start);
  // No music, no playlist, not paused; the index and the order stay.
  void clear();

  // ---- the mix

  // The frames of one run: the end of a track steps to the next (or ends
  // the music), and the run is bounded to the frames left in the track.
  // Nothing while paused, stopped, or waiting for the next track to be
  // prepared (the layer is then silent and sets no bound).
  const Frame* beginRun(int64_t& n);
  void endRun(const Frame* frames, int64_t n) {
    if (frames) pos_ += n;
  }

  // ---- steps, seeking, pausing

  // Next goes to the planned track, Previous one entry back.
  enum class Step { kNext, kPrevious };
  // One round of a step: over (with its answer) when the target is the
  // loaded track, the prepared one, or the one decoded in the last round
  // (decoded, from *decodedPath); else the file to decode, unlocked, and
  // the epoch the result is good for.
  struct StepRound {
    std::optional<Error> answer;
    int64_t target = -1;
    std::string path;
    uint64_t epoch = 0;
  };
  StepRound stepRound(Step step, const std::string* decodedPath, Result<ClipRef>& decoded);
  // Applies a step's decoding to its target.
  Error finishStep(Step step, int64_t target, Result<ClipRef> decoded);
  // The playlist, the index or the track has changed since a round.
  bool changedSince(uint64_t epoch) const { return epoch != epoch_; }
  Error seek(int64_t seconds);
  void togglePause() { paused_ = !paused_; }

  // ---- views

  bool playing() const { return clip_ && !paused_; }
  // The last element of the folder the music comes from.
  const std::string& folder() const { return folder_; }
  MusicInfoResult info() const;
  struct Counters {
    int64_t position, index;
    bool paused;
  };
  Counters counters() const { return {pos_, index_, paused_}; }

 private:
  // The end-of-track step: false while the planned track is still being
  // prepared.
  bool advance();
  // Plans the track after the current one (the random step is read from
  // the clock now) and asks the preparer for it, unless it is the track
  // already loaded.
  void planNext();
  // Makes the playlist entry index current with its decoding result: on
  // success the clip plays from its start; on failure the layer falls
  // silent, playlist kept. Then plans the next track.
  void loadTrack(int64_t index, Result<ClipRef> decoded);
  // Moves to index with the clip already loaded (a looped file, a step onto
  // the same track).
  void reloadTrack(int64_t index);
  // Lets the clip go through the preparer, which frees it off this thread.
  void release();

  Clock& clock_;
  TrackPreparer& preparer_;
  ClipRef clip_;
  std::string folder_;
  std::vector<std::string> files_;
  int64_t index_ = 0;
  // The playlist entry clip_ was decoded from; -1 without clip_.
  int64_t loadedIndex_ = -1;
  // The entry planned after the current one (-1: none), and the preparer's
  // ticket for it (0: none asked, the loaded clip plays again).
  int64_t nextIndex_ = -1;
  uint64_t prepTicket_ = 0;
  uint64_t lastTicket_ = 0;
  // Moves on whenever the playlist, index_ or clip_ change: a step decoded
  // outside the lock is applied only if nothing changed meanwhile.
  uint64_t epoch_ = 0;
  int64_t pos_ = 0;
  bool paused_ = false;
  bool loop_ = false;
  bool random_ = false;
  bool autoPlay_ = false;
};

}  // namespace bv
