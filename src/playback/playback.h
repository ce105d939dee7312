// What the shop hears, in the shop's terms: the one audio engine of the
// agent and the sound output, and the operations the device API, the
// scheduler and the updater call (announcements, instant and emergency
// broadcasts, scheduled blocks with their after-play background, music and
// white noise, stopping everything, the hold for an update installation).
// Nothing above this module reaches the engine.
//
// It owns the steps that outlive a request: the workers that start a
// block's background once its last clip has ended, and the one background
// stop timer. A play generation, moved on by every stop or take-over,
// cancels the steps of what was stopped.
//
// Lock order, first to last: the instant decode lock (one instant broadcast
// at a time) -> the settings lock (the settings tell the playback under it)
// -> the engine's lock. backgroundTimerMu_ is never held
// while an engine operation or a timer cancellation runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_output.h"
#include "audio/clip.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/workers.h"
#include "config/config.h"
#include "core/settings.h"
#include "core/settings_listener.h"
#include "core/status.h"
#include "core/status_board.h"
#include "playback/music_control.h"

namespace bv {

class AudioEngine;

// What starts once a block's last clip has ended.
struct ScheduledBackground {
  uint64_t generation = 0;
  int64_t mode = 0;
  std::string path;         // folder or WAV file; "" without music
  int64_t musicLevel = -1;  // bg_vol; -1: the configured volume
  int64_t wn2Level = -1;    // wn2_vol
  std::string wn2Path;      // "" without white noise
  std::string wn2Label;     // the folder the status shows
  std::optional<TimePoint> stop;
};

// A block checked and resolved, before anything changes: its voice files,
// the pause between them, the duck level under it and its background.
struct BlockPlan {
  ScheduledBackground background;
  int64_t duckLevel = -1;
  Duration gap{0};
  std::vector<std::string> paths;
};

// The after-play modes that start a background (2, 4 and 5).
bool isBackgroundMode(int64_t mode);

// Where a block goes: behind the voice already current or queued, or ahead
// of it (the interrupted clip then plays again from its start).
enum class BlockPlace { kBehind, kAhead };

// What an instant broadcast queues: its clips in order, the pause between
// them (none after the last) and the least silence after the last voice.
struct InstantBlock {
  std::vector<ClipRef> clips;
  Duration gap{0};
  Duration leadIn{0};
};
// Decodes an instant broadcast within the bytes it may use (the budget).
using InstantDecode = std::function<Result<InstantBlock>(int64_t budget)>;

// Why the playback refused a request, for the replies that tell them apart.
enum class Refusal {
  kOther,
  kVoiceQueueFull,    // the voice layer has no room for it
  kInstantQueueFull,  // eight instant broadcasts queued or playing
  kInstantTooLarge,   // the broadcast does not fit its budget
  kInstantInactive,   // off, armed for an update, or cancelled meanwhile
};
Refusal refusalOf(const Error& err);

class Playback final : public SettingsListener, public PlayerStatusSource {
  friend struct PlaybackTestAccess;

 public:
  // The engine and, once the agent is active, the sound output through
  // sink. Attaches itself to the settings (which bring it in line with the
  // configuration) and to the status board, and detaches when it goes. The
  // clock is the one the stop timer and the status objects read.
  Playback(Settings& settings, StatusBoard& board, Clock& clock, AudioSink sink);
  // The workers end first, then the pending background stop is disarmed.
  ~Playback() override;
  Playback(const Playback&) = delete;
  Playback& operator=(const Playback&) = delete;

  // ---- the settings in force (the settings call these)

  void volumesChanged(int64_t tts, int64_t music, int64_t duck) override;
  void noiseVolumeChanged(NoiseLayer layer, int64_t level) override;
  // Starts the sound output once; its failure is recorded as the agent's
  // error ("audio output initialization: %w").
  Error openOutput() override;
  // The gate; switched off, the pending background stop is disarmed too.
  void activeChanged(bool active) override;
  PlayerReport playerReport(const Config& cfg) override;

  // ---- announcements (the voice layer)

  // One clip behind the voice already there.
  Error playAnnouncement(const std::string& path);
  // Disarms the background stop and plays the clip at once, alone.
  Error startEmergency(const std::string& path);
  void stopCurrentAnnouncement();
  void stopAnnouncements();
  void pauseAnnouncements();
  Error resumeAnnouncements();
  // Voice is playing or queued.
  bool voiceBusy();
  // The voice player's status object (mp3/status).
  json::Value announcementStatus();
  // One instant broadcast: takes its ticket, then under the instant decode
  // lock decodes it within its budget and queues it, unless the agent was
  // switched off meanwhile. The engine's instant errors stay recognisable
  // (refusalOf); a decoding failure queues nothing.
  Error broadcastInstant(const InstantDecode& decode);

  // ---- scheduled blocks

  // Queues a planned block as one sequence. Mode 3 keeps the background
  // and ducks it under the block; the others stop it (and the background
  // stop timer) first and, in the background modes, start the block's
  // background on a worker once its last clip has ended.
  Error playBlock(BlockPlan plan, BlockPlace place);
  // Starts a block's background under its generation: volumes, music, white
  // noise, stop timer. Nothing when the stop time has already come.
  Error startScheduledBackground(const ScheduledBackground& bg);
  bool backgroundStopPending();

  // ---- music and white noise

  MusicControl& music() { return music_; }

  // ---- everything

  // Disarms the background stop, then stops every layer.
  void stopAll();
  // Stops everything, then closes the sound output.
  Error close();

  // ---- the hold for an update installation

  // Arms the engine for the installation when no voice is playing or
  // queued and it was not armed already; output then stays silent and
  // frozen until disarmed.
  bool armUpdate();
  // Pauses the music when it plays; true when it did.
  bool holdMusicForUpdate();
  // Releases the arming; resumeMusic resumes a music the hold paused.
  void disarmUpdate(bool resumeMusic);

 private:
  // Arms the one background stop timer (disarming a pending one) to stop
  // music and white noise at stop, if generation is still the play
  // generation then. A stop time not in the future arms nothing.
  void scheduleBackgroundStop(uint64_t generation, TimePoint stop);
  void cancelBackgroundStop();
  // Runs fn on a worker thread of its own (the steps after a block's last
  // clip); the workers end before the playback does.
  void startWorker(std::string what, std::function<void()> fn);

  Settings& settings_;
  StatusBoard& board_;
  Clock& clock_;
  std::shared_ptr<AudioEngine> audio_;
  MusicControl music_;
  AudioSink sink_;
  std::mutex outputMu_;
  bool outputOpen_ = false;  // guarded by outputMu_
  // The pending background stop timer: the clock's timer id and the arming
  // it belongs to.
  std::mutex backgroundTimerMu_;
  struct BackgroundTimer {
    uint64_t timerId = 0;
    uint64_t arming = 0;
  };
  std::optional<BackgroundTimer> backgroundTimer_;
  uint64_t backgroundArmings_ = 0;
  // Last: its workers use everything above and end first.
  WorkerGroup workers_;
};

}  // namespace bv
