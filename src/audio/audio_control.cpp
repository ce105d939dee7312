// The music player (one file or a folder playlist, in order or in random
// steps) and the WN2 white-noise loop: starting, stepping, seeking, pausing,
// stopping, volumes and status.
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
  for (const fs::DirEntry& e : entries) {
    if (!e.isDir && isAudioFile(e.name, AudioNames::kMP3OrWAV)) {
      out.push_back(fs::joinPath(folder, e.name));
    }
  }
  return out;
}

}  // namespace

std::string normalizeMediaRel(const std::string& text) {
  std::string s = trimSpace(text);
  std::replace(s.begin(), s.end(), '\\', '/');
  size_t b = s.find_first_not_of('/');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of('/');
  return asciiLower(s.substr(b, e - b + 1));
}

bool isWhiteNoiseRel(const std::string& text) {
  std::string n = normalizeMediaRel(text);
  return n == "whitenoise" || hasPrefix(n, "whitenoise/");
}

// ---------------------------------------------------------------- starting

Error AudioEngine::generationStepLocked(uint64_t generation, GenerationRule rule) {
  if (rule == GenerationRule::kKeepCurrent) {
    if (generation != playGeneration_) return Error::make("scheduled background was canceled");
  } else {
    playGeneration_++;
  }
  return Error();
}

Error AudioEngine::startMusicForGeneration(MusicStart start, uint64_t generation,
                                           GenerationRule rule) {
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = gateLocked()) return e;
  if (Error e = generationStepLocked(generation, rule)) return e;
  musicFiles_.swap(start.files);
  musicIndex_ = 0;
  musicPos_ = 0;
  releaseClipLocked(music_);
  music_ = std::move(start.first);
  loadedIndex_ = 0;
  musicEpoch_++;
  musicPaused_ = false;
  musicFolder_.swap(start.folder);
  autoPlay_ = start.autoPlay;
  musicLoop_ = start.loop;
  if (start.random) random_ = *start.random;
  if (rule == GenerationRule::kMoveOn) musicOverride_ = -1;
  planNextLocked();
  return Error();
}

Error AudioEngine::playSingleMusicForGeneration(const std::string& path, Repeat repeat,
                                                uint64_t generation, GenerationRule rule) {
  auto [clip, err] = decode_(path);
  if (err) return err;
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
  if (files.empty()) return Error::make("folder contains no supported audio files");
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
  releaseClipLocked(wn2_);
  wn2_ = std::move(clip);
  wn2Pos_ = 0;
  wn2Folder_.swap(folder);
  return Error();
}

// ---------------------------------------------------------------- stepping

Error AudioEngine::Next() {
  return stepMusic(Step::kNext);
}

Error AudioEngine::Previous() {
  return stepMusic(Step::kPrevious);
}

// Next goes to the planned track, Previous one entry back. A target that
// is the loaded track plays again from its start; a prepared one is taken;
// any other is decoded here, outside mu_, and loaded only if the music has
// not changed meanwhile, else the step starts over from the music as it
// now is (as if it had come after that change), keeping what it decoded
// when that is still the target.
Error AudioEngine::stepMusic(Step step) {
  std::string path;  // decoded last, into decoded
  Result<ClipRef> decoded;
  for (bool again = false;; again = true) {
    int64_t target;
    uint64_t epoch;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (Error e = gateLocked()) return e;
      if (musicFiles_.empty()) return Error::make("music playlist is empty");
      auto n = static_cast<int64_t>(musicFiles_.size());
      if (step == Step::kNext) {
        if (nextIndex_ < 0) planNextLocked();
        target = nextIndex_;
      } else {
        target = musicIndex_ <= 0 || musicIndex_ > n ? n - 1 : musicIndex_ - 1;
      }
      if (music_ && target == loadedIndex_) {
        reloadTrackLocked(target);
        return Error();
      }
      const std::string& file = musicFiles_[static_cast<size_t>(target)];
      if (again && file == path) return finishStepLocked(step, target, std::move(decoded));
      std::optional<Result<ClipRef>> prepared;
      if (target == nextIndex_ && prepTicket_ != 0) prepared = preparer_->take(prepTicket_);
      if (prepared) return finishStepLocked(step, target, std::move(*prepared));
      path = file;
      epoch = musicEpoch_;
    }
    // A clip of an earlier round that is no longer wanted goes here,
    // unlocked.
    decoded = Result<ClipRef>();
    decoded = decode_(path);
    std::lock_guard<std::mutex> g(mu_);
    if (epoch == musicEpoch_) return finishStepLocked(step, target, std::move(decoded));
  }
}

Error AudioEngine::finishStepLocked(Step step, int64_t target, Result<ClipRef> decoded) {
  Error err = decoded.err;
  if (step == Step::kPrevious && err) {
    // The index moves; the loaded track plays on.
    musicIndex_ = target;
    musicEpoch_++;
    planNextLocked();
    return err;
  }
  loadTrackLocked(target, std::move(decoded));
  if (!music_) return Error::make("next audio file could not be decoded");
  return Error();
}

Error AudioEngine::Seek(int64_t seconds) {
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = gateLocked()) return e;
  if (!music_) return Error::make("no music is playing");
  auto frames = static_cast<int64_t>(music_->samples.size());
  if (seconds < 0 || seconds >= frames / kSampleRate + 1 || seconds * kSampleRate >= frames) {
    return Error::make("position is outside current track");
  }
  musicPos_ = seconds * kSampleRate;
  return Error();
}

// ---------------------------------------------------------------- pause and stop

void AudioEngine::PauseMusic() {
  std::lock_guard<std::mutex> g(mu_);
  musicPaused_ = !musicPaused_;
}

void AudioEngine::StopMusic() {
  std::lock_guard<std::mutex> g(mu_);
  playGeneration_++;
  clearMusicLocked();
  musicOverride_ = -1;
  wn2Override_ = -1;
}

void AudioEngine::StopWN2() {
  std::lock_guard<std::mutex> g(mu_);
  playGeneration_++;
  releaseClipLocked(wn2_);
  wn2Pos_ = 0;
  wn2Folder_.clear();
}

// ---------------------------------------------------------------- volumes

void AudioEngine::SetVolumes(int64_t tts, int64_t musicLevel, int64_t duck) {
  std::lock_guard<std::mutex> g(mu_);
  ttsVolume_ = tts;
  musicVolume_ = musicLevel;
  duckVolume_ = duck;
  musicOverride_ = -1;
  duckOverride_ = -1;
}

void AudioEngine::SetWNVolume(int64_t level) {
  std::lock_guard<std::mutex> g(mu_);
  wnVolume_ = level;
}

void AudioEngine::SetWN2Volume(int64_t level) {
  std::lock_guard<std::mutex> g(mu_);
  wn2Volume_ = level;
}

void AudioEngine::SetWNVolumes(int64_t wn, int64_t wn2Level) {
  std::lock_guard<std::mutex> g(mu_);
  wnVolume_ = wn;
  wn2Volume_ = wn2Level;
}

// ---------------------------------------------------------------- queries

bool AudioEngine::MusicPlaying() {
  std::lock_guard<std::mutex> g(mu_);
  return music_ && !musicPaused_;
}

MusicInfoResult AudioEngine::MusicInfo() {
  std::lock_guard<std::mutex> g(mu_);
  MusicInfoResult r;
  if (music_) {
    r.name = music_->name;
    r.positionSeconds = musicPos_ / kSampleRate;
    r.totalSeconds = static_cast<int64_t>(music_->samples.size()) / kSampleRate;
    r.loaded = true;
  }
  r.paused = musicPaused_;
  r.folder = musicFolder_;
  r.autoPlay = autoPlay_;
  r.random = random_;
  return r;
}

WN2InfoResult AudioEngine::WN2Info() {
  std::lock_guard<std::mutex> g(mu_);
  return {wn2_ != nullptr, wn2Folder_};
}

}  // namespace bv
