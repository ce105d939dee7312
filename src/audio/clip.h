// A decoded sound: 44,100 Hz stereo frames of doubles, immutable once made
// and shared by the voice queue and the mixer.
#pragma once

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

}  // namespace bv
