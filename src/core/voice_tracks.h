// Where the voice tracks live: "tracks" in the data folder, one MP3 file per
// track number.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace bv {

// Voice tracks are numbered 1..kMaxTracks.
inline constexpr int64_t kMaxTracks = 100;

bool validTrack(int64_t track);

// data folder / "tracks".
std::string tracksFolder(const std::string& dataDir);

// data folder / "tracks" / "track<n>.mp3"; "track must be 1..100" for a
// number outside 1..100.
Result<std::string> ttsTrackPath(const std::string& dataDir, int64_t track);

}  // namespace bv
