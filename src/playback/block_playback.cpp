// Scheduled blocks: one voice sequence under a play generation, and the
// background that its after-play mode starts once the last clip has ended.
#include <utility>

#include "audio/audio.h"
#include "audio/decode.h"
#include "base/log.h"
#include "playback/playback.h"

namespace bv {

namespace {

bool isWAVName(const std::string& path) {
  return isAudioFile(path, AudioNames::kWAVOnly);
}

}  // namespace

bool isBackgroundMode(int64_t mode) {
  return mode == 2 || mode == 4 || mode == 5;
}

Error Playback::playBlock(BlockPlan plan, BlockPlace place) {
  ScheduledBackground& bg = plan.background;
  const bool keep = bg.mode == 3;
  // Without clips mode 3 has nothing to duck under, so it returns before it touches the engine.
  // The other modes go on with no clips: they still stop the old background.
  if (keep && plan.paths.empty()) return Error();

  // From here on the audio changes.
  if (keep) {
    auto [generation, genErr] = audio_->CurrentGeneration();
    if (genErr) return genErr;
    bg.generation = generation;
    if (!audio_->SetScheduleVolumesForGeneration(generation, -1, plan.duckLevel, -1)) {
      return Error::make("audio sequence was canceled");
    }
  } else {
    // StopBackground hands back the generation that both the clips and the later background carry.
    // The timer is disarmed only after the stop has succeeded.
    auto [generation, stopErr] = audio_->StopBackground();
    if (stopErr) return stopErr;
    bg.generation = generation;
    cancelBackgroundStop();
  }
  // With no last clip to wait for, the background starts on the caller's thread and its error goes
  // to the caller.
  if (plan.paths.empty()) return startScheduledBackground(bg);

  // Stays empty for a mode outside 2 to 5: nothing then follows the last clip.
  DoneFunc done;
  if (keep) {
    done = [this, generation = bg.generation] {
      startWorker("scheduled mix reset",
                  [this, generation] { audio_->ClearScheduleMixForGeneration(generation); });
    };
  } else if (isBackgroundMode(bg.mode)) {
    // bg is captured by value because plan is gone by the time the clips end. The caller has its
    // reply by then, so a failure goes to the status board.
    done = [this, bg] {
      startWorker("scheduled background", [this, bg] {
        if (Error err = startScheduledBackground(bg)) board_.setError(err);
      });
    };
  }
  return audio_->enqueueSequenceForGeneration(
      plan.paths, plan.gap, place == BlockPlace::kAhead ? VoicePlace::kAhead : VoicePlace::kBehind,
      bg.generation, std::move(done));
}

Error Playback::startScheduledBackground(const ScheduledBackground& bg) {
  if (Error err = settings_.requireActive()) return err;
  // A long block can outlast its stop time: with a stop at 12:00 and the last clip ending at
  // 12:01, nothing starts and that counts as success.
  if (bg.stop && clock_.now() >= *bg.stop) return Error();
  AudioEngine& audio = *audio_;
  if (!audio.SetScheduleVolumesForGeneration(bg.generation, bg.musicLevel, -1, bg.wn2Level)) {
    return Error::make("scheduled background was canceled");
  }
  const GenerationRule keep = GenerationRule::kKeepCurrent;
  Error musicErr;
  switch (bg.mode) {
    case 2:
    case 5:
      musicErr = audio.playFolderForGeneration(
          bg.path, bg.mode == 5 ? PlaylistOrder::kRandom : PlaylistOrder::kByName, bg.generation,
          keep);
      break;
    // Mode 4 loops a single WAV file; a path without a WAV name is played as a folder, by name.
    case 4:
      musicErr =
          isWAVName(bg.path)
              ? audio.playSingleMusicForGeneration(bg.path, Repeat::kLoop, bg.generation, keep)
              : audio.playFolderForGeneration(bg.path, PlaylistOrder::kByName, bg.generation, keep);
      break;
    default:
      break;
  }
  if (musicErr) return musicErr;
  if (!bg.wn2Path.empty()) {
    if (Error err = audio.playWN2ForGeneration(bg.wn2Path, bg.wn2Label, bg.generation, keep)) {
      return err;
    }
  }
  if (bg.stop) scheduleBackgroundStop(bg.generation, *bg.stop);
  return Error();
}

// ---------------------------------------------------------------- background stop

void Playback::scheduleBackgroundStop(uint64_t generation, TimePoint stop) {
  cancelBackgroundStop();
  if (stop - clock_.now() <= Duration::zero()) return;
  std::lock_guard<std::mutex> g(backgroundTimerMu_);
  // The timer id is not known yet when the callback is built, so the callback carries this number.
  // If timer 7 fires while a new one is being armed as 8, callback 7 finds 8 in the record and
  // leaves it alone.
  uint64_t arming = ++backgroundArmings_;
  uint64_t id = clock_.after(stop, [this, generation, arming] {
    // The background first, the lock afterwards: never held over the engine.
    audio_->StopBackgroundForGeneration(generation);
    std::lock_guard<std::mutex> fired(backgroundTimerMu_);
    if (backgroundTimer_ && backgroundTimer_->arming == arming) backgroundTimer_.reset();
  });
  backgroundTimer_ = BackgroundTimer{id, arming};
}

void Playback::cancelBackgroundStop() {
  std::optional<BackgroundTimer> pending;
  {
    std::lock_guard<std::mutex> g(backgroundTimerMu_);
    pending.swap(backgroundTimer_);
  }
  // Outside the lock: a timer that is firing takes it when done.
  if (pending) clock_.cancelTimer(pending->timerId);
}

// Stays true while a fired timer is still stopping the background, as the callback clears the
// record afterwards.
bool Playback::backgroundStopPending() {
  std::lock_guard<std::mutex> g(backgroundTimerMu_);
  return backgroundTimer_.has_value();
}

void Playback::startWorker(std::string what, std::function<void()> fn) {
  if (!workers_.start(what, std::move(fn))) logLine(what + ": not started, the agent is ending");
}

}  // namespace bv
