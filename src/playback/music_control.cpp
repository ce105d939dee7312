/*
 * Turns manual requests for music and white noise into calls on the audio engine and builds the
 * two status objects from what the engine reports. A start first asks the engine to play under a
 * new generation and, once that has succeeded, makes the other layer yield. No playback state is
 * kept here, so each status is a fresh reading of the engine.
 */
#include "playback/music_control.h"

#include "audio/audio.h"
#include "base/strings.h"
#include "core/media_folders.h"

namespace bv {

namespace {

using json::Value;

Repeat engineRepeat(MusicRepeat repeat) {
  return repeat == MusicRepeat::kLoop ? Repeat::kLoop : Repeat::kOnce;
}

PlaylistOrder engineOrder(MusicOrder order) {
  return order == MusicOrder::kRandom ? PlaylistOrder::kRandom : PlaylistOrder::kByName;
}

}  // namespace

Error MusicControl::playFile(const std::string& path, MusicRepeat repeat, const std::string& name) {
  // With kMoveOn the start takes no generation from the caller, hence the 0; scheduled backgrounds
  // pass their own with kKeepCurrent.
  if (Error err = audio_.playSingleMusicForGeneration(path, engineRepeat(repeat), 0,
                                                      GenerationRule::kMoveOn)) {
    return err;
  }
  // Comes after the start has succeeded, so a file that cannot be played leaves the white noise as
  // it was.
  audio_.yieldWN2ToMusic(name);
  return Error();
}

Error MusicControl::playFolder(const std::string& folder, MusicOrder order,
                               const std::string& name) {
  if (Error err =
          audio_.playFolderForGeneration(folder, engineOrder(order), 0, GenerationRule::kMoveOn)) {
    return err;
  }
  audio_.yieldWN2ToMusic(name);
  return Error();
}

Error MusicControl::next() {
  return audio_.Next();
}

Error MusicControl::previous() {
  return audio_.Previous();
}

Error MusicControl::seek(int64_t seconds) {
  return audio_.Seek(seconds);
}

void MusicControl::pause() {
  audio_.PauseMusic();
}

void MusicControl::stop() {
  audio_.StopMusic();
}

bool MusicControl::playing() {
  return audio_.MusicPlaying();
}

Error MusicControl::playWhiteNoise(const std::string& path, const std::string& label) {
  if (Error err = audio_.playWN2ForGeneration(path, label, 0, GenerationRule::kMoveOn)) {
    return err;
  }
  // Passes the path and not the label, again only after a successful start.
  audio_.yieldMusicToWN2(path);
  return Error();
}

void MusicControl::stopWhiteNoise() {
  audio_.StopWN2();
}

json::Value MusicControl::sdStatus(const Config& c) {
  MusicInfoResult info = audio_.MusicInfo();
  // Without a loaded track the name is empty, the state "idle" and playing false.
  std::string name = info.loaded ? info.name : "";
  json::Object o;
  o["state"] = Value::string(!info.loaded ? "idle" : info.paused ? "paused" : "playing");
  o["playing"] = Value::boolean(info.loaded && !info.paused);
  o["paused"] = Value::boolean(info.paused);
  // The folder is compared without regard to ASCII case, so a differently written white-noise
  // folder still reports wnVolume.
  o["volume"] =
      Value::integer(equalFoldAscii(info.folder, media::kWhiteNoise) ? c.wnVolume : c.musicVolume);
  o["sd_present"] = Value::boolean(true);
  o["playing_file"] = Value::string(name);
  o["file"] = Value::string(name);
  o["playing_folder"] = Value::string(info.folder);
  o["folder"] = Value::string(info.folder);
  o["auto_play"] = Value::boolean(info.autoPlay);
  o["auto_play_folder"] = Value::string(info.autoPlay ? info.folder : "");
  o["auto_play_mode"] = Value::string(info.random ? "random" : "sequential");
  o["position"] = Value::integer(info.positionSeconds);
  o["total"] = Value::integer(info.totalSeconds);
  return Value::object(std::move(o));
}

json::Value MusicControl::wn2Status() {
  WN2InfoResult info = audio_.WN2Info();
  json::Object o;
  o["state"] = Value::string(info.playing ? "playing" : "stopped");
  o["playing"] = Value::boolean(info.playing);
  o["folder"] = Value::string(info.folder);
  // The time of this reading, not of the last change in the player.
  o["updated_at"] = Value::integer(unixMillis(clock_.now()));
  return Value::object(std::move(o));
}

}  // namespace bv
