// The subfolders of the media folder, which the agent creates at its start:
// the music, the chimes and the white noise the device API and the
// schedule name.
#pragma once

namespace bv::media {

inline constexpr const char kMusic[] = "Music";
inline constexpr const char kChime[] = "Chime";
inline constexpr const char kWhiteNoise[] = "WhiteNoise";

}  // namespace bv::media
