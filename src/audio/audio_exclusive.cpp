// Music and the WN2 loop exclude each other: a newly started layer makes the
// other one stop, unless both play two different items of the white-noise
// folder.
#include "audio/audio.h"
#include "base/fs.h"
#include "base/strings.h"

namespace bv {

namespace {

// The same file, by lexical path and without regard to letter case.
bool samePathFold(const std::string& a, const std::string& b) {
  return equalFoldAscii(fs::cleanPath(fs::slashPath(a)), fs::cleanPath(fs::slashPath(b)));
}

}  // namespace

void AudioEngine::yieldWN2ToMusic(const std::string& name) {
  std::lock_guard<std::mutex> g(mu_);
  if (wn2_ && isWhiteNoiseRel(name) && normalizeMediaRel(wn2Folder_) != normalizeMediaRel(name)) {
    return;
  }
  releaseClipLocked(wn2_);
  wn2Pos_ = 0;
  wn2Folder_.clear();
  wn2Override_ = -1;
}

void AudioEngine::yieldMusicToWN2(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  if (music_ || !musicFiles_.empty()) {
    bool inRange = musicIndex_ >= 0 && musicIndex_ < static_cast<int64_t>(musicFiles_.size());
    std::string playing = inRange ? musicFiles_[static_cast<size_t>(musicIndex_)] : ".";
    if (equalFoldAscii(musicFolder_, kWhiteNoiseFolder) && !samePathFold(playing, path)) {
      return;
    }
  }
  clearMusicLocked();
  musicOverride_ = -1;
}

}  // namespace bv
