#include "audio/noise_player.h"

#include <algorithm>
#include <utility>

namespace bv {

void NoisePlayer::play(ClipRef& clip, std::string& folder) {
  if (clip_) retirer_.retire(std::move(clip_));
  clip_ = std::move(clip);
  pos_ = 0;
  folder_.swap(folder);
}

void NoisePlayer::stop() {
  if (clip_) retirer_.retire(std::move(clip_));
  clip_.reset();
  pos_ = 0;
  folder_.clear();
}

const Frame* NoisePlayer::beginRun(int64_t& n) {
  // A clip without frames has nothing to loop; it stays silent.
  if (!clip_ || clip_->samples.empty()) return nullptr;
  int64_t length = frameCount(clip_);
  if (pos_ >= length) pos_ = 0;
  n = std::min(n, length - pos_);
  return clip_->samples.data() + pos_;
}

}  // namespace bv
