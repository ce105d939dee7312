/*
 * Builds the MP3 path of a numbered voice track, refusing a number out of range before it becomes
 * part of a name; whether the file exists is not checked.
 */
#include "core/voice_tracks.h"

#include "base/fs.h"

namespace bv {

bool validTrack(int64_t track) {
  return track >= 1 && track <= kMaxTracks;
}

std::string tracksFolder(const std::string& dataDir) {
  return fs::joinPath(dataDir, "tracks");
}

Result<std::string> ttsTrackPath(const std::string& dataDir, int64_t track) {
  if (!validTrack(track)) {
    return Error::make("track must be 1.." + std::to_string(kMaxTracks));
  }
  return {fs::joinPath(tracksFolder(dataDir), "track" + std::to_string(track) + ".mp3"), Error()};
}

}  // namespace bv
