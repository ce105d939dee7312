// The mixer and all playback state: one engine per process, pulled by the
// audio output through Read. Three layers are mixed frame by frame: voice (a
// queue of decoded clips with gaps), music (a playlist, ducked under voice)
// and WN2 (one white-noise clip looped without a seam).
//
// Every field below mu_ is guarded by mu_. Operations named ...Locked expect
// the caller to hold it. Completion callbacks run after it is released.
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
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "audio/audio_output.h"
#include "audio/clip.h"
#include "audio/clip_cache.h"
#include "audio/track_preparer.h"
#include "base/context.h"
#include "base/error.h"

namespace bv {

// Runs once when a voice sequence has played to its end.
using DoneFunc = std::function<void()>;

// The most memory the voice layer holds: the decoded clips of the current
// and the queued items (a clip shared by several items counts once) and
// each item's own record. A voice request that would go past it is refused
// with errVoiceQueueFull(), and what is queued stays as it was.
inline constexpr int64_t kVoiceQueueMaxBytes = int64_t{512} << 20;
const Error& errVoiceQueueFull();

// One queued voice clip.
struct VoiceItem {
  ClipRef clip;
  Duration gap{0};  // silence after this item; <= 0 means none
  int64_t track = 0;
  uint64_t generation = 0;  // 0 for items not bound to a generation
  uint64_t sequence = 0;
  DoneFunc done;  // only on the last item of a sequence
  bool instant = false;
  Duration startGap{0};  // lead-in before the first item of an instant block
};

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
  std::string folder;  // the media-relative name as the caller gave it
};

struct VoiceInfoResult {
  bool active = false;
  bool paused = false;
  int64_t track = 0;
};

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

// How a music start plays its file.
enum class Repeat { kOnce, kLoop };
// The order of a folder playlist.
enum class PlaylistOrder { kByName, kRandom };
// Where a voice sequence goes: behind the voice already current or queued,
// or ahead of it (the interrupted clip then plays again from its start).
enum class VoicePlace { kBehind, kAhead };
// The play generation a player start runs under. kMoveOn: a start of its
// own; the play generation moves on and the generation argument is ignored.
// kKeepCurrent: a scheduled step; refused unless the given generation is
// still current, which it stays.
enum class GenerationRule { kMoveOn, kKeepCurrent };

// The "PC audio is inactive" refusal of the gated operations.
const Error& errAudioInactive();

// Instant broadcasts: at most kInstantMaxJobs blocks queued or playing, one
// block decoding to at most kInstantJobMaxBytes and all of them together to
// kInstantQueueMaxBytes (16 bytes a frame; a clip counts once however often
// it is queued). The size error is errInstantTooLarge() of decode.h.
inline constexpr int64_t kInstantMaxJobs = 8;
inline constexpr int64_t kInstantJobMaxBytes = int64_t{32} << 20;
inline constexpr int64_t kInstantQueueMaxBytes = int64_t{128} << 20;
// The engine is off or armed for an update, or the broadcast was cancelled
// (a stop or a take-over) while it was being prepared.
const Error& errInstantInactive();
// kInstantMaxJobs broadcasts are already queued or playing.
const Error& errInstantQueueFull();

// What an instant broadcast noted when it began: the play generation and
// the instant epoch, both of which must still be current when it is queued.
struct InstantTicket {
  uint64_t generation = 0;
  uint64_t epoch = 0;
};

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

  // ---- voice queue, generations, arming (audio_voice.cpp)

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
  // The end-of-track step: false while the planned track is still being
  // prepared (the music layer is silent meanwhile).
  bool advanceMusicLocked();
  // Plans the track after the current one (the random step is read from
  // the clock now) and asks the preparer for it, unless it is the track
  // already loaded.
  void planNextLocked();
  // Makes the playlist entry index current with its decoding result: on
  // success the clip plays from its start; on failure the music layer
  // falls silent, playlist kept. Then plans the next track.
  void loadTrackLocked(int64_t index, Result<ClipRef> decoded);
  // Moves to index with the clip already loaded (a looped file, a step
  // onto the same track).
  void reloadTrackLocked(int64_t index);
  // Lets a clip go through the preparer, which frees it off this thread.
  void releaseClipLocked(ClipRef& clip);
  // Where Next or Previous lead, decoded outside mu_ unless prepared.
  enum class Step { kNext, kPrevious };
  Error stepMusic(Step step);
  Error finishStepLocked(Step step, int64_t target, Result<ClipRef> decoded);
  void clearBackgroundLocked();
  void clearPlaybackLocked();
  void clearMusicLocked();
  // The voice player back to idle: no current clip, an empty queue, no
  // pending completion callbacks.
  void clearVoiceLocked();
  Error gateLocked() const;
  bool gateOpenLocked() const { return enabled_ && !installArmed_; }
  // audio_voice.cpp
  void nextVoiceLocked(bool finished);
  void discardInstantLocked();
  void startOrQueueLocked(std::vector<VoiceItem>& items);
  // The voice layer's memory (voiceBytes_): an item that becomes current or
  // queued is held, one that leaves both is released.
  void holdVoiceLocked(const VoiceItem& item);
  void releaseVoiceLocked(const VoiceItem& item);
  // errVoiceQueueFull() when holding the items beside the voice already held
  // (or instead of it) would pass the bound.
  enum class VoiceRoom { kBesideHeld, kInsteadOfHeld };
  Error roomForVoiceLocked(const std::vector<VoiceItem>& items, VoiceRoom room) const;
  // Queues an instant block as one sequence once its checks have passed:
  // behind the voice already current, or at once after what is left of the
  // lead-in since the last voice ended.
  void queueInstantLocked(const std::vector<ClipRef>& clips, Duration gap, Duration leadIn,
                          uint64_t generation);
  // The instant jobs (distinct sequences) queued or playing and the bytes of
  // their distinct clips.
  struct InstantUsage {
    int64_t jobs = 0;
    int64_t bytes = 0;
  };
  InstantUsage instantUsageLocked() const;
  // errInstantInactive() unless the engine is on, not armed and the ticket
  // current; then errInstantQueueFull() when the jobs are at their limit.
  Error instantAdmitLocked(InstantTicket ticket, const InstantUsage& usage) const;
  // audio_control.cpp
  Error generationStepLocked(uint64_t generation, GenerationRule rule);
  // A playlist about to become the music, its first track already decoded.
  struct MusicStart {
    std::vector<std::string> files;
    ClipRef first;
    std::string folder;  // the name the status shows
    bool autoPlay = false;
    bool loop = false;
    std::optional<bool> random;  // the order is kept when not given
  };
  // Makes start the music from its first track once the gate and the
  // generation allow it.
  Error startMusicForGeneration(MusicStart start, uint64_t generation, GenerationRule rule);

  Clock& clock_;
  DecodeFunc decode_;
  // Voice files, decoded once while they are queued and unchanged.
  ClipCache voiceClips_;
  // Its own lock is a leaf below mu_.
  const std::unique_ptr<TrackPreparer> preparer_;

  std::mutex mu_;
  bool enabled_ = false;
  bool installArmed_ = false;
  uint64_t playGeneration_ = 0;
  uint64_t nextSequence_ = 0;
  std::vector<DoneFunc> doneCallbacks_;
  // One instant broadcast at a time decodes and queues; never taken while
  // mu_ is held.
  std::mutex instantDecodeMu_;
  uint64_t instantEpoch_ = 0;
  bool hasVoiceEnd_ = false;
  int64_t voiceIdleFrames_ = 0;
  ClipRef music_;
  ClipRef wn2_;
  int64_t wn2Pos_ = 0;
  std::string wn2Folder_;
  int64_t wn2Volume_ = kDefaultVolumes.wn2;
  int64_t wnVolume_ = kDefaultVolumes.wn;
  std::string musicFolder_;
  std::vector<std::string> musicFiles_;
  int64_t musicIndex_ = 0;
  // The playlist entry music_ was decoded from; -1 without music_.
  int64_t loadedIndex_ = -1;
  // The entry planned after the current one (-1: none), and the preparer's
  // ticket for it (0: none asked, the loaded clip plays again).
  int64_t nextIndex_ = -1;
  uint64_t prepTicket_ = 0;
  uint64_t lastTicket_ = 0;
  // Moves on whenever the playlist, musicIndex_ or music_ change: a step
  // decoded outside mu_ is applied only if nothing changed meanwhile.
  uint64_t musicEpoch_ = 0;
  int64_t musicPos_ = 0;
  bool musicPaused_ = false;
  bool musicLoop_ = false;
  bool random_ = false;
  bool autoPlay_ = false;
  std::optional<VoiceItem> voiceCurrent_;
  int64_t voicePos_ = 0;
  std::deque<VoiceItem> voiceQueue_;
  int64_t voiceBytes_ = 0;
  std::unordered_map<const AudioClip*, int64_t> voiceClipUses_;  // items per held clip
  int64_t voiceLimit_ = kVoiceQueueMaxBytes;
  int64_t instantJobLimit_ = kInstantJobMaxBytes;
  int64_t instantQueueLimit_ = kInstantQueueMaxBytes;
  bool voicePaused_ = false;
  int64_t gapFrames_ = 0;
  int64_t ttsVolume_ = kDefaultVolumes.tts;
  int64_t musicVolume_ = kDefaultVolumes.music;
  int64_t duckVolume_ = kDefaultVolumes.duck;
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

// A duration as a frame count at 44,100 Hz, truncated.
int64_t durationFrames(Duration d);

// The track number 1..100 of a clip name such as "track7.mp3", or 0.
int64_t trackNumber(const std::string& name);

// Canonical form of a media-relative name: trimmed, forward slashes, no
// leading or trailing slash, lower case.
std::string normalizeMediaRel(const std::string& text);
// The name lies in the white-noise folder of the media folder.
bool isWhiteNoiseRel(const std::string& text);

}  // namespace bv
