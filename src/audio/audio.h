// The mixer: one engine per process, pulled by the audio output through
// Read. Three layers, one class each, are mixed frame by frame: voice (a
// queue of decoded clips with gaps, voice_queue.h; instant broadcasts ride
// on it, instant_queue.h), music (a playlist, ducked under voice,
// music_player.h) and WN2 (one white-noise clip looped without a seam,
// noise_player.h). The engine owns the gains and their overrides, the gate
// (enabled, armed), the play generation and the full stops, and runs every
// operation of the layers under its one lock.
//
// The layers and every field below mu_ are guarded by mu_; the layers take
// no lock of their own. Operations named ...Locked expect the caller to
// hold it. Completion callbacks run after it is released.
//
// Nothing is read from disk or decoded while mu_ is held, so the output
// thread never waits for a decoding: the music player's next track is
// decoded ahead by the track preparer (track_preparer.h) while the current
// one plays, and Next and Previous decode a track that is not prepared on
// the caller's thread before they take mu_ again.
//
// Lock order, first to last:
//   instantDecodeMu_ (one instant broadcast at a time)
//   -> the application's lock (volume setters, activation, update arming)
//   -> mu_
//   -> the preparer's lock, and the voice ClipCache's lock (leaves: held
//      only for bookkeeping, nothing taken under them)
// The output thread takes only mu_ and the preparer's lock, neither of
// which is held by anyone while decoding or doing I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_output.h"
#include "audio/clip.h"
#include "audio/clip_cache.h"
#include "audio/instant_queue.h"
#include "audio/music_player.h"
#include "audio/noise_player.h"
#include "audio/track_preparer.h"
#include "audio/voice_queue.h"
#include "base/context.h"
#include "base/error.h"

namespace bv {

// The voice, music and duck volumes and the two white-noise volumes.
struct Volumes {
  int64_t tts, music, duck, wn, wn2;
};
// What a new engine and a new configuration start with.
inline constexpr Volumes kDefaultVolumes{80, 70, 128, 100, 100};

// The subfolders of the media folder.
inline constexpr const char kMusicFolder[] = "Music";
inline constexpr const char kChimeFolder[] = "Chime";
inline constexpr const char kWhiteNoiseFolder[] = "WhiteNoise";

// The play generation a player start runs under. kMoveOn: a start of its
// own; the play generation moves on and the generation argument is ignored.
// kKeepCurrent: a scheduled step; refused unless the given generation is
// still current, which it stays.
enum class GenerationRule { kMoveOn, kKeepCurrent };

// The "PC audio is inactive" refusal of the gated operations.
const Error& errAudioInactive();

class AudioEngine : public AudioReader {
  friend struct AudioEngineTestAccess;

 public:
  // The clock gives the random playlist step; decode defaults to decodeAudio;
  // the music's next track is prepared by a worker over decode unless
  // another preparer is given.
  explicit AudioEngine(Clock& clock = systemClock(), DecodeFunc decode = nullptr,
                       std::unique_ptr<TrackPreparer> preparer = nullptr);
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // ---- mixer, gate and full stops (audio.cpp)

  // The pull: fills whole frames of 4 bytes; never fails, never ends.
  Result<size_t> Read(uint8_t* buf, size_t len) override;
  void SetEnabled(bool on);
  void StopAll();
  // Stops everything, then closes the audio output.
  Error Close();
  // Hands over the close action of a started audio output.
  void setSinkClose(AudioCloseFunc close);
  // The bound of the voice layer's memory: kVoiceQueueMaxBytes unless a
  // test sets a smaller one.
  void setVoiceQueueLimit(int64_t bytes);
  // The instant limits in bytes: kInstantJobMaxBytes and
  // kInstantQueueMaxBytes unless a test sets smaller ones.
  void setInstantLimits(int64_t jobBytes, int64_t queueBytes);

  // ---- generations, overrides, arming (audio.cpp)

  Result<uint64_t> CurrentGeneration();
  Result<uint64_t> StopBackground();
  bool StopBackgroundForGeneration(uint64_t generation);
  bool SetScheduleVolumesForGeneration(uint64_t generation, int64_t musicLevel, int64_t duckLevel,
                                       int64_t wn2Level);
  bool ClearScheduleMixForGeneration(uint64_t generation);

  // Arms the engine for an update installation when no voice is playing or
  // queued and it was not armed already; output then stays silent and frozen
  // until DisarmUpdate.
  bool ArmUpdateIfIdle();
  void DisarmUpdate();

  // ---- voice queue (audio_voice.cpp)

  Error enqueueClip(const std::string& path, Duration gap);
  Error enqueueSequenceForGeneration(const std::vector<std::string>& paths, Duration gap,
                                     VoicePlace place, uint64_t generation, DoneFunc done);
  Error enqueueDecodedSequence(const std::vector<ClipRef>& clips, Duration gap, VoicePlace place,
                               uint64_t generation, DoneFunc done);
  Error StartEmergencyVoice(const std::string& path);
  void PauseVoice();
  Error ResumeVoice();
  void StopCurrentVoice();
  void StopVoiceAll();
  bool VoicePlaying();
  VoiceInfoResult VoiceInfo();

  // ---- instant broadcasts (audio_voice.cpp)
  //
  // A broadcast takes its ticket, then holds the instant decode lock from its
  // budget to its queueing, so each budget already counts the broadcasts
  // queued before it. Decoding happens under that lock, never under mu_.

  // The ticket; errInstantInactive() when the engine is off or armed.
  Result<InstantTicket> instantTicket();
  // The one instant broadcast decoding and queueing at a time.
  std::unique_lock<std::mutex> lockInstantDecode();
  // The bytes the broadcast may decode: the job limit, or less when the
  // instant audio queued leaves less. errInstantInactive() once the ticket is
  // stale, errInstantQueueFull() with kInstantMaxJobs jobs queued,
  // errInstantTooLarge() with no room for one frame.
  Result<int64_t> instantBudget(InstantTicket ticket);
  // Queues the clips as one instant sequence (gap between them, none after
  // the last; the lead-in before the first) once the ticket is still
  // current, the job count and the limits allow it and the voice layer has
  // room. Behind the voice already current; on idle voice at once, after
  // what is left of the lead-in since the last voice ended.
  Error enqueueInstant(const std::vector<ClipRef>& clips, Duration gap, Duration leadIn,
                       InstantTicket ticket);

  // ---- music and WN2 players, volumes, queries (audio_control.cpp)

  Error playSingleMusicForGeneration(const std::string& path, Repeat repeat, uint64_t generation,
                                     GenerationRule rule);
  Error playFolderForGeneration(const std::string& folder, PlaylistOrder order, uint64_t generation,
                                GenerationRule rule);
  Error playWN2ForGeneration(const std::string& path, const std::string& name, uint64_t generation,
                             GenerationRule rule);
  Error Next();
  Error Previous();
  Error Seek(int64_t seconds);
  void PauseMusic();
  void StopMusic();
  void StopWN2();

  void SetVolumes(int64_t tts, int64_t music, int64_t duck);
  void SetWNVolume(int64_t level);
  void SetWN2Volume(int64_t level);
  void SetWNVolumes(int64_t wn, int64_t wn2);

  bool MusicPlaying();
  MusicInfoResult MusicInfo();
  WN2InfoResult WN2Info();

  // ---- the mutual yield of music and WN2 (audio_exclusive.cpp)

  // After music was started from the media-relative name.
  void yieldWN2ToMusic(const std::string& name);
  // After WN2 was started from the file at path.
  void yieldMusicToWN2(const std::string& path);

  // ---- read-only views for tests and the status

  Volumes volumes();
  bool enabled();
  struct Counters {
    int64_t musicPos, wn2Pos, voicePos, gapFrames, voiceIdleFrames, musicIndex;
    uint64_t playGeneration, nextSequence, instantEpoch;
    size_t queued;
    bool hasVoiceEnd, voicePaused, musicPaused, installArmed;
    int64_t musicOverride, duckOverride, wn2Override;
    // The music track decoded ahead and not yet playing, in bytes.
    int64_t preparedBytes;
  };
  Counters counters();

 private:
  // audio.cpp
  void mixLocked(uint8_t* out, size_t frames);
  double musicGainLocked() const;
  // The music and WN2 layers and the overrides cleared.
  void clearBackgroundLocked();
  // The background and the voice cleared.
  void clearPlaybackLocked();
  Error gateLocked() const;
  bool gateOpenLocked() const { return enabled_ && !installArmed_; }
  // audio_voice.cpp
  // Queues an instant block as one sequence once its checks have passed.
  Error queueInstantLocked(const std::vector<ClipRef>& clips, Duration gap, Duration leadIn,
                           uint64_t generation);
  // errInstantInactive() unless the engine is on, not armed and the ticket
  // current; then errInstantQueueFull() when the jobs are at their limit.
  Error instantAdmitLocked(InstantTicket ticket, const InstantUsage& usage) const;
  // audio_control.cpp
  Error generationStepLocked(uint64_t generation, GenerationRule rule);
  // Makes start the music from its first track once the gate and the
  // generation allow it.
  Error startMusicForGeneration(MusicStart start, uint64_t generation, GenerationRule rule);
  // Next or Previous: a target that is not prepared is decoded outside mu_.
  Error stepMusic(MusicPlayer::Step step);

  DecodeFunc decode_;
  // Voice files, decoded once while they are queued and unchanged.
  ClipCache voiceClips_;
  // Its own lock is a leaf below mu_.
  const std::unique_ptr<TrackPreparer> preparer_;
  // One instant broadcast at a time decodes and queues; never taken while
  // mu_ is held.
  std::mutex instantDecodeMu_;

  std::mutex mu_;
  bool enabled_ = false;
  bool installArmed_ = false;
  uint64_t playGeneration_ = 0;
  VoiceQueue voice_;
  InstantQueue instant_;
  MusicPlayer music_;
  NoisePlayer noise_;
  int64_t ttsVolume_ = kDefaultVolumes.tts;
  int64_t musicVolume_ = kDefaultVolumes.music;
  int64_t duckVolume_ = kDefaultVolumes.duck;
  // The level of music played from a folder named "WhiteNoise".
  int64_t wnVolume_ = kDefaultVolumes.wn;
  // The schedule's overrides; -1 for none.
  int64_t musicOverride_ = -1;
  int64_t duckOverride_ = -1;
  int64_t wn2Override_ = -1;
  AudioCloseFunc sinkClose_;
};

std::shared_ptr<AudioEngine> newAudioEngineWithSink(
    Clock& clock = systemClock(), DecodeFunc decode = nullptr,
    std::unique_ptr<TrackPreparer> preparer = nullptr);

// One mixed sample to 16 bits: clamped to -1..1, scaled by 32767, truncated.
int16_t floatToPCM16(double x);

// The track number 1..100 of a clip name such as "track7.mp3", or 0.
int64_t trackNumber(const std::string& name);

// Canonical form of a media-relative name: trimmed, forward slashes, no
// leading or trailing slash, lower case.
std::string normalizeMediaRel(const std::string& text);
// The name lies in the white-noise folder of the media folder.
bool isWhiteNoiseRel(const std::string& text);

}  // namespace bv
