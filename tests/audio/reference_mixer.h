// A second, deliberately plain mixer for the tests: the engine's playback
// rules written out frame by frame, with its own state and nothing shared
// with the engine's mix. It answers the engine's public operations with the
// same signatures, so a test can drive both the same way and require the
// same bytes out of every pull.
//
// It decodes from a table of clips and lists folders from a table of
// playlists: no disk, no threads, no lock. Completion callbacks run at the
// end of the pull that finished their sequence, in order, as the engine's
// do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "base/context.h"
#include "base/error.h"

namespace bvtest {

class ReferenceMixer {
 public:
  // What the model's files hold: the clip of each decodable path (any other
  // path fails to decode as a missing file does in ClipTable) and the sorted
  // playable paths of each folder (any other folder fails to list).
  struct Files {
    std::map<std::string, bv::ClipRef> clips;
    std::map<std::string, std::vector<std::string>> folders;
  };

  ReferenceMixer(const Files& files, bv::Clock& clock, bv::Volumes start = bv::kDefaultVolumes);

  // The pull.
  bv::Result<size_t> Read(uint8_t* buf, size_t len);
  void SetEnabled(bool on);
  void StopAll();

  // Voice.
  bv::Error enqueueClip(const std::string& path, bv::Duration gap);
  bv::Error enqueueSequenceForGeneration(const std::vector<std::string>& paths, bv::Duration gap,
                                         bv::VoicePlace place, uint64_t generation,
                                         bv::DoneFunc done);
  bv::Error enqueueDecodedSequence(const std::vector<bv::ClipRef>& clips, bv::Duration gap,
                                   bv::VoicePlace place, uint64_t generation, bv::DoneFunc done);
  bv::Error StartEmergencyVoice(const std::string& path);
  // An instant block as the broadcast path queues it once its checks have
  // passed, under the current generation.
  void queueInstant(const std::vector<bv::ClipRef>& clips, bv::Duration gap, bv::Duration leadIn);
  void PauseVoice();
  bv::Error ResumeVoice();
  void StopCurrentVoice();
  void StopVoiceAll();
  bool VoicePlaying() const;
  bv::VoiceInfoResult VoiceInfo() const;

  // Generations, schedule overrides, update arming.
  bv::Result<uint64_t> CurrentGeneration() const;
  bv::Result<uint64_t> StopBackground();
  bool StopBackgroundForGeneration(uint64_t generation);
  bool SetScheduleVolumesForGeneration(uint64_t generation, int64_t musicLevel, int64_t duckLevel,
                                       int64_t wn2Level);
  bool ClearScheduleMixForGeneration(uint64_t generation);
  bool ArmUpdateIfIdle();
  void DisarmUpdate();
  uint64_t playGeneration() const { return playGeneration_; }

  // Music and WN2.
  bv::Error playSingleMusicForGeneration(const std::string& path, bv::Repeat repeat,
                                         uint64_t generation, bv::GenerationRule rule);
  bv::Error playFolderForGeneration(const std::string& folder, bv::PlaylistOrder order,
                                    uint64_t generation, bv::GenerationRule rule);
  bv::Error playWN2ForGeneration(const std::string& path, const std::string& name,
                                 uint64_t generation, bv::GenerationRule rule);
  bv::Error Next();
  bv::Error Previous();
  bv::Error Seek(int64_t seconds);
  void PauseMusic();
  void StopMusic();
  void StopWN2();
  void SetVolumes(int64_t tts, int64_t music, int64_t duck);
  void SetWNVolume(int64_t level);
  void SetWN2Volume(int64_t level);
  void SetWNVolumes(int64_t wn, int64_t wn2);
  bool MusicPlaying() const;
  bv::MusicInfoResult MusicInfo() const;
  bv::WN2InfoResult WN2Info() const;
  void yieldWN2ToMusic(const std::string& name);
  void yieldMusicToWN2(const std::string& path);

 private:
  struct Item {
    bv::ClipRef clip;
    bv::Duration gap{0};
    int64_t track = 0;
    uint64_t generation = 0;
    uint64_t sequence = 0;
    bv::DoneFunc done;
    bool instant = false;
    bv::Duration startGap{0};
  };

  static Item itemOf(const bv::ClipRef& clip, bv::Duration gap, uint64_t generation,
                     uint64_t sequence, bool instant);
  bv::Result<bv::ClipRef> decode(const std::string& path) const;
  bool gateOpen() const { return enabled_ && !installArmed_; }
  bv::Error gate() const;
  bv::Error generationStep(uint64_t generation, bv::GenerationRule rule);
  bool voiceActive() const { return current_.has_value() || !queue_.empty(); }

  // One output frame: the voice advance, the idle count, then music, WN2
  // and voice summed in that order.
  void frame(uint8_t* out);
  void nextVoice(bool finished);
  void advanceMusic();
  void queueItems(std::vector<Item> items);
  void discardInstant();
  void clearMusic();
  void clearBackground();
  void clearVoice();
  void clearPlayback();

  const Files& files_;
  bv::Clock& clock_;

  bool enabled_ = false;
  bool installArmed_ = false;
  uint64_t playGeneration_ = 0;
  uint64_t nextSequence_ = 0;
  std::vector<bv::DoneFunc> doneCallbacks_;
  uint64_t instantEpoch_ = 0;
  bool hasVoiceEnd_ = false;
  int64_t voiceIdleFrames_ = 0;

  bv::ClipRef music_;
  std::vector<std::string> musicFiles_;
  int64_t musicIndex_ = 0;
  int64_t musicPos_ = 0;
  bool musicPaused_ = false;
  bool musicLoop_ = false;
  bool random_ = false;
  bool autoPlay_ = false;
  std::string musicFolder_;

  bv::ClipRef wn2_;
  int64_t wn2Pos_ = 0;
  std::string wn2Folder_;

  std::optional<Item> current_;
  int64_t voicePos_ = 0;
  std::deque<Item> queue_;
  bool voicePaused_ = false;
  int64_t gapFrames_ = 0;

  int64_t ttsVolume_, musicVolume_, duckVolume_, wnVolume_, wn2Volume_;
  int64_t musicOverride_ = -1;
  int64_t duckOverride_ = -1;
  int64_t wn2Override_ = -1;
};

}  // namespace bvtest
