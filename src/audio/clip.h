// A decoded sound: 44,100 Hz stereo frames of doubles, immutable once made
// and shared by the voice queue and the mixer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bv {

struct Frame {
  double left = 0;
  double right = 0;
};

struct AudioClip {
  std::string name;
  std::vector<Frame> samples;
};

using ClipRef = std::shared_ptr<const AudioClip>;

inline constexpr int kSampleRate = 44100;

// A clip's length in frames; 0 without a clip.
inline int64_t frameCount(const ClipRef& clip) {
  return clip ? static_cast<int64_t>(clip->samples.size()) : 0;
}

// The memory a clip's frames take (16 bytes a frame); 0 without a clip.
inline int64_t decodedSize(const ClipRef& clip) {
  return frameCount(clip) * static_cast<int64_t>(sizeof(Frame));
}

}  // namespace bv
