// Music and the WN2 loop exclude each other: a newly started layer makes the
// other one stop, unless both play two different items of the white-noise
// folder.
#include <filesystem>

#include "audio/audio.h"
#include "base/fs.h"
#include "base/strings.h"

namespace bv {

namespace {

// The path with redundant separators and "." and ".." elements removed.
std::string cleanPath(const std::string& path) {
  std::string s = fs::fromPath(fs::toPath(path).lexically_normal());
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return s.empty() ? "." : s;
}

}  // namespace

void AudioEngine::yieldWN2ToMusic(const std::string& name) {
  std::lock_guard<std::mutex> g(mu);
  if (wn2 && isWhiteNoiseRel(name) && normalizeMediaRel(wn2Folder) != normalizeMediaRel(name)) {
    return;
  }
  wn2.reset();
  wn2Pos = 0;
  wn2Folder.clear();
  wn2Override = -1;
}

void AudioEngine::yieldMusicToWN2(const std::string& path) {
  std::lock_guard<std::mutex> g(mu);
  if (music || !musicFiles.empty()) {
    bool inRange = musicIndex >= 0 && musicIndex < static_cast<int64_t>(musicFiles.size());
    std::string playing = inRange ? musicFiles[static_cast<size_t>(musicIndex)] : ".";
    if (equalFoldAscii(musicFolder, kWhiteNoiseFolder) &&
        !equalFoldAscii(cleanPath(playing), cleanPath(path))) {
      return;
    }
  }
  clearMusicLocked();
  musicOverride = -1;
}

}  // namespace bv
