// The engine's music and WN2 operations: the gate, the play generation and
// the lock around the music player (music_player.h) and the white-noise
// player (noise_player.h); the volumes and the players' status. Files are
// decoded before the lock is taken, and a step's track outside it.
#include <algorithm>
#include <optional>
#include <utility>

#include "audio/audio.h"
#include "audio/decode.h"
#include "base/fs.h"
#include "base/strings.h"

namespace bv {

namespace {

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

// The last element of a path, trailing separators ignored.
std::string lastElement(std::string path) {
  while (path.size() > 1 && isSeparator(path.back())) path.pop_back();
  return fs::baseName(path);
}

// The folder's MP3 and WAV files (not folders), as full paths in byte order.
Result<std::vector<std::string>> listPlayable(const std::string& folder) {
  auto [entries, err] = fs::listDir(folder);
  if (err) return err;
  std::vector<std::string> out;
  // Keeps the order listDir delivers, since nothing here sorts; the first match becomes the
  // playlist's first track.
  for (const fs::DirEntry& e : entries) {
    if (!e.isDir && isAudioFile(e.name, AudioNames::kMP3OrWAV)) {
      out.push_back(fs::joinPath(folder, e.name));
    }
  }
  return out;
}

}  // namespace

// For example, " \WhiteNoise\Rain.mp3/ " becomes "whitenoise/rain.mp3". Doubled slashes inside the
// name are kept.
std::string normalizeMediaRel(const std::string& text) {
  std::string s = trimSpace(text);
  std::replace(s.begin(), s.end(), '\\', '/');
  size_t b = s.find_first_not_of('/');
  // Text that is empty or all slashes ends here; substr would throw on a start of npos.
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of('/');
  return asciiLower(s.substr(b, e - b + 1));
}

bool isWhiteNoiseRel(const std::string& text) {
  std::string n = normalizeMediaRel(text);
  // The slash in the prefix keeps out a sibling such as "whitenoise2/rain.mp3"; the equality lets
  // in the folder itself.
  return n == "whitenoise" || hasPrefix(n, "whitenoise/");
}

// ---------------------------------------------------------------- starting

Error AudioEngine::generationStepLocked(uint64_t generation, GenerationRule rule) {
  // Callers check the gate first, so a start refused by the gate doesn't move the generation on.
  if (rule == GenerationRule::kKeepCurrent) {
    if (generation != playGeneration_) return Error::make("scheduled background was canceled");
  } else {
    // Makes the numbers handed out earlier stale: a scheduled step still holding one is refused
    // above.
    playGeneration_++;
  }
  return Error();
}

Error AudioEngine::startMusicForGeneration(MusicStart start, uint64_t generation,
                                           GenerationRule rule) {
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = gateLocked()) return e;
  if (Error e = generationStepLocked(generation, rule)) return e;
  music_.start(start);
  // A start of its own plays at the configured level, while a scheduled step keeps the level its
  // schedule set. The duck and WN2 overrides stay in both cases.
  if (rule == GenerationRule::kMoveOn) musicOverride_ = -1;
  return Error();
}

Error AudioEngine::playSingleMusicForGeneration(const std::string& path, Repeat repeat,
                                                uint64_t generation, GenerationRule rule) {
  // Decoding comes before the gate and generation checks, so a file that fails to decode leaves
  // the current music and the generation as they were.
  auto [clip, err] = decode_(path);
  if (err) return err;
  // The parent folder's name also picks the volume: for "media/WhiteNoise/rain.mp3" it is
  // "WhiteNoise", for which musicGainLocked uses wnVolume_ instead of musicVolume_.
  return startMusicForGeneration({.files = {path},
                                  .first = std::move(clip),
                                  .folder = lastElement(fs::dirName(path)),
                                  .autoPlay = false,
                                  .loop = repeat == Repeat::kLoop,
                                  .random = std::nullopt},
                                 generation, rule);
}

Error AudioEngine::playFolderForGeneration(const std::string& folder, PlaylistOrder order,
                                           uint64_t generation, GenerationRule rule) {
  auto [files, listErr] = listPlayable(folder);
  if (listErr) return listErr;
  // Also guards front() below, which is undefined on an empty vector.
  if (files.empty()) return Error::make("folder contains no supported audio files");
  // Only the first track is decoded here, so the start doesn't wait for the whole folder.
  auto [clip, err] = decode_(files.front());
  if (err) return err;
  return startMusicForGeneration({.files = std::move(files),
                                  .first = std::move(clip),
                                  .folder = lastElement(folder),
                                  .autoPlay = true,
                                  .loop = true,
                                  .random = order == PlaylistOrder::kRandom},
                                 generation, rule);
}

Error AudioEngine::playWN2ForGeneration(const std::string& path, const std::string& name,
                                        uint64_t generation, GenerationRule rule) {
  auto [clip, err] = decode_(path);
  if (err) return err;
  std::string folder = name;
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = gateLocked()) return e;
  if (Error e = generationStepLocked(generation, rule)) return e;
  // wn2Override_ is left alone, so a level set by the schedule still wins over the player's own
  // volume.
  noise_.play(clip, folder);
  return Error();
}

// ---------------------------------------------------------------- stepping

Error AudioEngine::Next() {
  return stepMusic(MusicPlayer::Step::kNext);
}

Error AudioEngine::Previous() {
  return stepMusic(MusicPlayer::Step::kPrevious);
}

// Each round runs under mu_; a target that is neither loaded nor prepared
// is decoded between rounds with mu_ released (MusicPlayer::stepRound).
Error AudioEngine::stepMusic(MusicPlayer::Step step) {
  std::string path;  // decoded last, into decoded
  Result<ClipRef> decoded;
  // The first round passes no path, as nothing is decoded yet; later rounds offer the last path
  // and its result. The loop ends with a round's answer, a closed gate, or a decoding during which
  // the music layer did not change.
  for (bool again = false;; again = true) {
    MusicPlayer::StepRound round;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (Error e = gateLocked()) return e;
      round = music_.stepRound(step, again ? &path : nullptr, decoded);
      if (round.answer) return *round.answer;
      path = round.path;
    }
    // A clip of an earlier round that is no longer wanted goes here,
    // unlocked.
    decoded = Result<ClipRef>();
    decoded = decode_(path);
    std::lock_guard<std::mutex> g(mu_);
    // The lock was free during decoding, so the target may be outdated. If the epoch moved, the
    // next round chooses again and is offered this clip. A decoding error is also handed on rather
    // than returned here.
    if (!music_.changedSince(round.epoch)) {
      return music_.finishStep(step, round.target, std::move(decoded));
    }
  }
}

Error AudioEngine::Seek(int64_t seconds) {
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = gateLocked()) return e;
  return music_.seek(seconds);
}

// ---------------------------------------------------------------- pause and stop

void AudioEngine::PauseMusic() {
  std::lock_guard<std::mutex> g(mu_);
  // A toggle, so a second call undoes the first. It skips the gate and leaves the generation
  // alone.
  music_.togglePause();
}

void AudioEngine::StopMusic() {
  std::lock_guard<std::mutex> g(mu_);
  // Moves on even when the gate is closed, so a scheduled step under the old number can't restart
  // the music.
  playGeneration_++;
  music_.clear();
  musicOverride_ = -1;
  // The WN2 loop plays on, but back at its own volume.
  wn2Override_ = -1;
}

void AudioEngine::StopWN2() {
  std::lock_guard<std::mutex> g(mu_);
  // Unlike yieldWN2ToMusic, this also invalidates scheduled steps in progress.
  playGeneration_++;
  noise_.stop();
}

// ---------------------------------------------------------------- volumes

void AudioEngine::SetVolumes(int64_t tts, int64_t musicLevel, int64_t duck) {
  std::lock_guard<std::mutex> g(mu_);
  // The voice and music levels are percentages, but duck is a fraction of 255: 128 brings music to
  // about half under voice.
  ttsVolume_ = tts;
  musicVolume_ = musicLevel;
  duckVolume_ = duck;
  // Without this reset an override of 30 would hold the music at 0.30 whatever level is set here.
  musicOverride_ = -1;
  duckOverride_ = -1;
}

void AudioEngine::SetWNVolume(int64_t level) {
  std::lock_guard<std::mutex> g(mu_);
  // Heard only while music plays from the white-noise folder and no music override is set.
  wnVolume_ = level;
}

void AudioEngine::SetWN2Volume(int64_t level) {
  std::lock_guard<std::mutex> g(mu_);
  noise_.setVolume(level);
}

void AudioEngine::SetWNVolumes(int64_t wn, int64_t wn2Level) {
  // One lock for both levels, so no mix sees one new and one old.
  std::lock_guard<std::mutex> g(mu_);
  wnVolume_ = wn;
  noise_.setVolume(wn2Level);
}

// ---------------------------------------------------------------- queries

bool AudioEngine::MusicPlaying() {
  std::lock_guard<std::mutex> g(mu_);
  return music_.playing();
}

MusicInfoResult AudioEngine::MusicInfo() {
  std::lock_guard<std::mutex> g(mu_);
  // The result is built before the guard releases the lock, so it describes a single moment
  // between two mixes.
  return music_.info();
}

WN2InfoResult AudioEngine::WN2Info() {
  std::lock_guard<std::mutex> g(mu_);
  return noise_.info();
}

}  // namespace bv
