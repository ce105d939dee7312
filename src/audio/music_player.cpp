#include "audio/music_player.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace bv {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

void MusicPlayer::start(MusicStart& start) {
  files_.swap(start.files);
  index_ = 0;
  pos_ = 0;
  release();
  clip_ = std::move(start.first);
  loadedIndex_ = 0;
  epoch_++;
  paused_ = false;
  folder_.swap(start.folder);
  autoPlay_ = start.autoPlay;
  loop_ = start.loop;
  if (start.random) random_ = *start.random;
  planNext();
}

void MusicPlayer::clear() {
  release();
  loadedIndex_ = -1;
  nextIndex_ = -1;
  prepTicket_ = 0;
  preparer_.cancel();
  epoch_++;
  folder_.clear();
  files_.clear();
  pos_ = 0;
  paused_ = false;
  autoPlay_ = false;
  loop_ = false;
}

void MusicPlayer::release() {
  if (clip_) preparer_.retire(std::move(clip_));
  clip_.reset();
}

// ---------------------------------------------------------------- the mix

const Frame* MusicPlayer::beginRun(int64_t& n) {
  if (!clip_ || paused_) return nullptr;
  bool waiting = false;
  if (pos_ >= frameCount(clip_)) {
    if (loop_ || autoPlay_) {
      waiting = !advance();
    } else {
      clear();
    }
  }
  // While the next track is prepared the layer is silent and sets no bound
  // on the run: a later run or pull takes the track once ready.
  if (!clip_ || waiting) return nullptr;
  int64_t length = frameCount(clip_);
  if (pos_ >= length) {
    n = 1;
    return nullptr;
  }
  n = std::min(n, length - pos_);
  return clip_->samples.data() + pos_;
}

bool MusicPlayer::advance() {
  if (files_.empty()) {
    release();
    pos_ = 0;
    folder_.clear();
    autoPlay_ = false;
    loop_ = false;
    epoch_++;
    return true;
  }
  if (nextIndex_ < 0) planNext();
  if (prepTicket_ == 0) {
    reloadTrack(nextIndex_);
    return true;
  }
  std::optional<Result<ClipRef>> decoded = preparer_.take(prepTicket_);
  if (!decoded) return false;
  loadTrack(nextIndex_, std::move(*decoded));
  return true;
}

void MusicPlayer::planNext() {
  prepTicket_ = 0;
  nextIndex_ = -1;
  if (files_.empty()) {
    preparer_.cancel();
    return;
  }
  auto n = static_cast<int64_t>(files_.size());
  int64_t step = 1;
  if (random_) {
    int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch())
            .count() %
        kNanosPerSecond;
    if (ns < 0) ns += kNanosPerSecond;
    step = 1 + ns % n;
  }
  nextIndex_ = ((index_ + step) % n + n) % n;
  if (clip_ && nextIndex_ == loadedIndex_) {
    preparer_.cancel();
    return;
  }
  prepTicket_ = ++lastTicket_;
  preparer_.prepare(prepTicket_, files_[static_cast<size_t>(nextIndex_)]);
}

void MusicPlayer::loadTrack(int64_t index, Result<ClipRef> decoded) {
  index_ = index;
  epoch_++;
  release();
  if (decoded.err) {
    // The position stays as it was; nothing plays until the next music
    // operation.
    loadedIndex_ = -1;
  } else {
    clip_ = std::move(decoded.value());
    pos_ = 0;
    loadedIndex_ = index;
  }
  planNext();
}

void MusicPlayer::reloadTrack(int64_t index) {
  index_ = index;
  pos_ = 0;
  epoch_++;
  planNext();
}

// ---------------------------------------------------------------- steps

// A target that is the loaded track plays again from its start; a prepared
// one is taken; any other is decoded by the caller, outside the lock, and
// loaded only if the music has not changed meanwhile, else the step starts
// over from the music as it now is (as if it had come after that change),
// keeping what it decoded when that is still the target.
MusicPlayer::StepRound MusicPlayer::stepRound(Step step, const std::string* decodedPath,
                                              Result<ClipRef>& decoded) {
  StepRound round;
  if (files_.empty()) {
    round.answer = Error::make("music playlist is empty");
    return round;
  }
  auto n = static_cast<int64_t>(files_.size());
  int64_t target;
  if (step == Step::kNext) {
    if (nextIndex_ < 0) planNext();
    target = nextIndex_;
  } else {
    target = index_ <= 0 || index_ > n ? n - 1 : index_ - 1;
  }
  if (clip_ && target == loadedIndex_) {
    reloadTrack(target);
    round.answer = Error();
    return round;
  }
  const std::string& file = files_[static_cast<size_t>(target)];
  if (decodedPath && file == *decodedPath) {
    round.answer = finishStep(step, target, std::move(decoded));
    return round;
  }
  std::optional<Result<ClipRef>> prepared;
  if (target == nextIndex_ && prepTicket_ != 0) prepared = preparer_.take(prepTicket_);
  if (prepared) {
    round.answer = finishStep(step, target, std::move(*prepared));
    return round;
  }
  round.target = target;
  round.path = file;
  round.epoch = epoch_;
  return round;
}

Error MusicPlayer::finishStep(Step step, int64_t target, Result<ClipRef> decoded) {
  Error err = decoded.err;
  if (step == Step::kPrevious && err) {
    // The index moves; the loaded track plays on.
    index_ = target;
    epoch_++;
    planNext();
    return err;
  }
  loadTrack(target, std::move(decoded));
  if (!clip_) return Error::make("next audio file could not be decoded");
  return Error();
}

Error MusicPlayer::seek(int64_t seconds) {
  if (!clip_) return Error::make("no music is playing");
  int64_t frames = frameCount(clip_);
  if (seconds < 0 || seconds >= frames / kSampleRate + 1 || seconds * kSampleRate >= frames) {
    return Error::make("position is outside current track");
  }
  pos_ = seconds * kSampleRate;
  return Error();
}

// ---------------------------------------------------------------- views

MusicInfoResult MusicPlayer::info() const {
  MusicInfoResult r;
  if (clip_) {
    r.name = clip_->name;
    r.positionSeconds = pos_ / kSampleRate;
    r.totalSeconds = frameCount(clip_) / kSampleRate;
    r.loaded = true;
  }
  r.paused = paused_;
  r.folder = folder_;
  r.autoPlay = autoPlay_;
  r.random = random_;
  if (clip_ || !files_.empty()) {
    bool inRange = index_ >= 0 && index_ < static_cast<int64_t>(files_.size());
    r.file = inRange ? files_[static_cast<size_t>(index_)] : ".";
  }
  return r;
}

}  // namespace bv
