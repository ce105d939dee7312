/*
 * Keeps one current voice item and a queue behind it, and tells the mixer run by run what the
 * voice does. Items come in through a check of the memory bound, a stamp with a new sequence
 * number and a count of their bytes, and leave through release or clear, so bytes_ and clipUses_
 * follow what current_ and queue_ hold. The mixer calls beginRun, outputs the frames it allows,
 * then calls endRun with the same run and count. Completion callbacks are only collected here, for
 * takeDone to hand over.
 */
#include "audio/voice_queue.h"

#include <algorithm>
#include <string>
#include <utility>

namespace bv {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr auto kItemBytes = static_cast<int64_t>(sizeof(VoiceItem));

}  // namespace

const Error& errVoiceQueueFull() {
  static const Error err = Error::make("voice queue is full: the queued announcements hold " +
                                       std::to_string(kVoiceQueueMaxBytes >> 20) +
                                       " MiB of decoded audio; try again when some have played");
  return err;
}

// Whole seconds and the rest are converted apart, then truncated to frames: 1.5 s gives 66,150,
// and 1 ms gives 44.1, so 44.
int64_t durationFrames(Duration d) {
  int64_t ns = d.count();
  double seconds =
      static_cast<double>(ns / kNanosPerSecond) + static_cast<double>(ns % kNanosPerSecond) / 1e9;
  return static_cast<int64_t>(seconds * kSampleRate);
}

VoiceInfoResult VoiceQueue::info() const {
  return {active(), paused_, current_ ? current_->track : 0};
}

// ---------------------------------------------------------------- memory

void VoiceQueue::hold(const VoiceItem& item) {
  // Two items sharing a 10 MiB clip add 10 MiB once and kItemBytes twice.
  bytes_ += kItemBytes;
  if (clipUses_[item.clip.get()]++ == 0) bytes_ += decodedSize(item.clip);
}

// Needs the item with its clip still in place, so it has to run before the item is moved from or
// destroyed.
void VoiceQueue::release(const VoiceItem& item) {
  bytes_ -= kItemBytes;
  auto it = clipUses_.find(item.clip.get());
  if (it == clipUses_.end()) return;
  if (--it->second == 0) {
    bytes_ -= decodedSize(item.clip);
    clipUses_.erase(it);
  }
}

Error VoiceQueue::roomFor(const std::vector<VoiceItem>& items, Room room) const {
  bool keep = room == Room::kBesideHeld;
  int64_t bytes = keep ? bytes_ : 0;
  // Clips new in this request. They are not in clipUses_ yet, so a clip repeated among the items
  // is caught here. A total equal to limit_ still fits.
  std::vector<const AudioClip*> added;
  for (const VoiceItem& item : items) {
    bytes += kItemBytes;
    const AudioClip* clip = item.clip.get();
    bool held = keep && clipUses_.count(clip) > 0;
    if (!held && std::find(added.begin(), added.end(), clip) == added.end()) {
      added.push_back(clip);
      bytes += decodedSize(item.clip);
    }
  }
  return bytes > limit_ ? errVoiceQueueFull() : Error();
}

// ---------------------------------------------------------------- queueing

void VoiceQueue::stamp(std::vector<VoiceItem>& items) {
  // The first number given is 1, which leaves 0 free for advance to mean that no item was current.
  uint64_t seq = ++nextSequence_;
  for (VoiceItem& item : items) item.sequence = seq;
}

void VoiceQueue::queueBehind(std::vector<VoiceItem>& items) {
  for (const VoiceItem& item : items) hold(item);
  auto it = items.begin();
  if (!current_ && it != items.end()) {
    current_.emplace(std::move(*it++));
    pos_ = 0;
  }
  for (; it != items.end(); ++it) queue_.push_back(std::move(*it));
}

Error VoiceQueue::queue(std::vector<VoiceItem>& items, VoicePlace place) {
  if (Error e = roomFor(items, Room::kBesideHeld)) return e;
  stamp(items);
  if (place == VoicePlace::kBehind) {
    queueBehind(items);
    return Error();
  }
  // Comes after the bound check, which still counts the instant items, so a refusal leaves them
  // playing.
  dropInstant();
  for (const VoiceItem& item : items) hold(item);
  // The priority items first, then the interrupted item from its start,
  // then the rest of the queue.
  if (current_) queue_.push_front(std::move(*current_));
  for (auto it = items.rbegin(); it != items.rend(); ++it) queue_.push_front(std::move(*it));
  current_.emplace(std::move(queue_.front()));
  queue_.pop_front();
  pos_ = 0;
  gapFrames_ = 0;
  paused_ = false;
  return Error();
}

Error VoiceQueue::queueBlock(std::vector<VoiceItem>& items, Duration leadIn) {
  if (items.empty()) return Error();
  for (VoiceItem& item : items) item.instant = true;
  items.front().startGap = leadIn;
  items.back().gap = Duration(0);
  if (Error e = roomFor(items, Room::kBesideHeld)) return e;
  stamp(items);
  bool wasIdle = !current_;
  queueBehind(items);
  if (wasIdle) {
    // With a lead-in of 88,200 frames and 30,000 idle frames since the last voice, 58,200 are left
    // to wait. When voice is not idle, advance applies the lead-in instead.
    gapFrames_ = hasEnded_ ? std::max<int64_t>(0, durationFrames(leadIn) - idleFrames_) : 0;
  }
  return Error();
}

Error VoiceQueue::replaceAll(std::vector<VoiceItem>& items) {
  if (Error e = roomFor(items, Room::kInsteadOfHeld)) return e;
  // Only after the check, since what clear drops cannot be brought back.
  clear();
  stamp(items);
  queueBehind(items);
  return Error();
}

// ---------------------------------------------------------------- stopping

void VoiceQueue::dropInstant() {
  if (current_ && current_->instant) {
    release(*current_);
    current_.reset();
    pos_ = 0;
    gapFrames_ = 0;
  }
  // The predicate may release because erase_if calls it exactly once for each item.
  std::erase_if(queue_, [this](const VoiceItem& item) {
    if (item.instant) release(item);
    return item.instant;
  });
}

void VoiceQueue::stopCurrentSequence() {
  if (current_) {
    uint64_t s = current_->sequence;
    std::erase_if(queue_, [this, s](const VoiceItem& item) {
      if (item.sequence == s) release(item);
      return item.sequence == s;
    });
    release(*current_);
  }
  // Emptied before advance, which would otherwise release the item a second time and start its
  // gap.
  current_.reset();
  pos_ = 0;
  gapFrames_ = 0;
  paused_ = false;
  advance(false, 0);
}

// Zeroes the memory count as a whole instead of releasing item by item. nextSequence_ runs on, so
// a number is not used again after a clear.
void VoiceQueue::clear() {
  current_.reset();
  pos_ = 0;
  queue_.clear();
  gapFrames_ = 0;
  paused_ = false;
  done_.clear();
  hasEnded_ = false;
  idleFrames_ = 0;
  bytes_ = 0;
  clipUses_.clear();
}

// ---------------------------------------------------------------- the mix

void VoiceQueue::advance(bool finished, uint64_t liveGeneration) {
  uint64_t s = current_ ? current_->sequence : 0;
  // The callback of an item from another generation is destroyed with the item and does not run.
  if (finished && current_ && current_->done && current_->generation == liveGeneration) {
    done_.push_back(std::move(current_->done));
  }
  if (current_ && current_->gap > Duration(0)) gapFrames_ = durationFrames(current_->gap);
  // The sequence has ended when no item of the same number follows; idle time is counted from
  // here.
  if (finished && (queue_.empty() || queue_.front().sequence != s)) {
    hasEnded_ = true;
    idleFrames_ = 0;
  }
  if (current_) release(*current_);
  current_.reset();
  pos_ = 0;
  if (queue_.empty()) return;
  current_.emplace(std::move(queue_.front()));
  queue_.pop_front();
  if (current_->sequence != s) {
    // Gap and lead-in overlap rather than add up: 44,100 and 88,200 frames give 88,200.
    gapFrames_ = std::max(gapFrames_, durationFrames(current_->startGap));
  }
}

VoiceQueue::Run VoiceQueue::beginRun(uint64_t liveGeneration, int64_t& n) {
  // Waits for gapFrames_ to reach 0 because the gap after an item runs while the next one is
  // already current at position 0.
  if (current_ && !paused_ && gapFrames_ == 0 && pos_ >= frameCount(current_->clip)) {
    advance(true, liveGeneration);
  }
  Run run;
  if (current_ && !paused_) {
    int64_t length = frameCount(current_->clip);
    if (gapFrames_ > 0) {
      run.inGap = true;
      n = std::min(n, gapFrames_);
    } else if (pos_ < length) {
      run.frames = current_->clip->samples.data() + pos_;
      n = std::min(n, length - pos_);
    } else {
      n = 1;  // an empty clip: it takes one frame to pass
    }
  }
  run.idle = !current_ && hasEnded_ && !paused_;
  return run;
}

// At most one of the three is set in a run, and none under a pause, so paused voice keeps its
// place.
void VoiceQueue::endRun(const Run& run, int64_t n) {
  if (run.idle) idleFrames_ += n;
  if (run.inGap) gapFrames_ -= n;
  if (run.frames) pos_ += n;
}

bool VoiceQueue::instantSounding() const {
  if (!current_ || !current_->instant) return false;
  // Only the first item of a block has a startGap, so a gap before a later instant item counts as
  // sounding.
  bool leadIn = current_->startGap > Duration(0) && pos_ == 0 && gapFrames_ > 0;
  return !leadIn;
}

}  // namespace bv
