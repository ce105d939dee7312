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
  if (noise_.playing() && isWhiteNoiseRel(name) &&
      normalizeMediaRel(noise_.info().folder) != normalizeMediaRel(name)) {
    return;
  }
  noise_.stop();
  wn2Override_ = -1;
}

void AudioEngine::yieldMusicToWN2(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  MusicInfoResult music = music_.info();
  if (!music.file.empty() && equalFoldAscii(music.folder, kWhiteNoiseFolder) &&
      !samePathFold(music.file, path)) {
    return;
  }
  music_.clear();
  musicOverride_ = -1;
}

}  // namespace bv
