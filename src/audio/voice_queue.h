// The voice layer of the mixer: decoded clips played one at a time out of a
// first-in, first-out queue. Clips come in sequences (everything one call
// queues shares a sequence number), with a silent gap after each item, a
// lead-in before an instant block and a completion callback on the last
// item of a sequence. The layer also bounds the memory its clips hold.
//
// A plain record: the engine's lock guards it (audio.h), and it takes no
// lock of its own. It never decodes; a clip reaches it decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "audio/clip.h"
#include "base/context.h"
#include "base/error.h"

namespace bv {

// Runs once when a voice sequence has played to its end.
using DoneFunc = std::function<void()>;

// The most memory the voice layer holds: the decoded clips of the current
// and the queued items (a clip shared by several items counts once) and
// each item's own record. A voice request that would go past it is refused
// with errVoiceQueueFull(), and what is queued stays as it was.
inline constexpr int64_t kVoiceQueueMaxBytes = int64_t{512} << 20;
const Error& errVoiceQueueFull();

// One queued voice clip.
struct VoiceItem {
  ClipRef clip;
  Duration gap{0};  // silence after this item; <= 0 means none
  int64_t track = 0;
  uint64_t generation = 0;  // 0 for items not bound to a generation
  uint64_t sequence = 0;
  DoneFunc done;  // only on the last item of a sequence
  bool instant = false;
  Duration startGap{0};  // lead-in before the first item of an instant block
};

struct VoiceInfoResult {
  bool active = false;
  bool paused = false;
  int64_t track = 0;
};

// Where a voice sequence goes: behind the voice already current or queued,
// or ahead of it (the interrupted clip then plays again from its start).
enum class VoicePlace { kBehind, kAhead };

// A duration as a frame count at 44,100 Hz, truncated.
int64_t durationFrames(Duration d);

class VoiceQueue {
 public:
  // Voice is active while an item is current or queued.
  bool active() const { return current_.has_value() || !queue_.empty(); }
  VoiceInfoResult info() const;

  // ---- queueing
  //
  // Each call stamps its items with a new sequence number and takes them
  // (the vector's items are moved from) once the memory bound lets them in;
  // otherwise it answers errVoiceQueueFull() and changes nothing.

  // kBehind: behind the voice already current, or current at once on idle
  // voice; the gap and the pause stay as they are. kAhead: the items first,
  // then the interrupted item from its start, then the rest of the queue;
  // the instant items are dropped, the gap and the pause cleared.
  Error queue(std::vector<VoiceItem>& items, VoicePlace place);
  // An instant block: the items marked instant, the lead-in on the first and
  // no gap after the last; behind the voice already current, or on idle
  // voice at once after what is left of the lead-in since the last voice
  // ended.
  Error queueBlock(std::vector<VoiceItem>& items, Duration leadIn);
  // The items in place of all voice: only their own size counts.
  Error replaceAll(std::vector<VoiceItem>& items);

  // ---- stopping and pausing

  // Drops the instant items, the current one included.
  void dropInstant();
  // Ends the sequence now current, with its queued items; the next sequence
  // comes up without a gap.
  void stopCurrentSequence();
  // Back to idle: no item, no gap, no pause, no completion callbacks, no end
  // of voice noted.
  void clear();
  void togglePause() { paused_ = !paused_; }
  void resume() { paused_ = false; }

  // ---- the mix

  // The voice of one run of frames: its frames while a clip sounds, or the
  // gap running down, or the idle time counted.
  struct Run {
    const Frame* frames = nullptr;
    bool inGap = false;
    bool idle = false;
  };
  // Moves on to the next item where the current one has ended (keeping the
  // completion callback of a sequence of liveGeneration) and bounds n to
  // the frames over which nothing but the positions change.
  Run beginRun(uint64_t liveGeneration, int64_t& n);
  void endRun(const Run& run, int64_t n);
  // An instant item sounds, or waits between its items (not in its
  // lead-in): the music is silent under it.
  bool instantSounding() const;
  // Hands over the completion callbacks of the sequences that have ended.
  void takeDone(std::vector<DoneFunc>& out) {
    if (!done_.empty()) out.swap(done_);
  }

  // ---- bound and views

  void setLimit(int64_t bytes) { limit_ = bytes; }
  struct Counters {
    int64_t position, gapFrames, idleFrames;
    uint64_t nextSequence;
    size_t queued;
    bool hasEnded, paused;
  };
  Counters counters() const {
    return {pos_, gapFrames_, idleFrames_, nextSequence_, queue_.size(), hasEnded_, paused_};
  }
  // Calls f for the current item, then for each queued item in order.
  template <class F>
  void forEachItem(F&& f) const {
    if (current_) f(*current_);
    for (const VoiceItem& item : queue_) f(item);
  }

 private:
  enum class Room { kBesideHeld, kInsteadOfHeld };
  // errVoiceQueueFull() when holding the items beside the voice already held
  // (or instead of it) would pass the bound.
  Error roomFor(const std::vector<VoiceItem>& items, Room room) const;
  void stamp(std::vector<VoiceItem>& items);
  // The memory held (bytes_): an item that becomes current or queued is
  // held, one that leaves both is released.
  void hold(const VoiceItem& item);
  void release(const VoiceItem& item);
  void queueBehind(std::vector<VoiceItem>& items);
  // The current item has ended (finished) or was taken away: its completion
  // callback is kept when it finished under liveGeneration, its gap starts,
  // and the next item comes up.
  void advance(bool finished, uint64_t liveGeneration);

  std::optional<VoiceItem> current_;
  int64_t pos_ = 0;
  std::deque<VoiceItem> queue_;
  bool paused_ = false;
  // Silent frames still to run before the current item sounds.
  int64_t gapFrames_ = 0;
  uint64_t nextSequence_ = 0;
  std::vector<DoneFunc> done_;
  // A sequence has played to its end since the last clear, and the frames
  // output since then without a current item.
  bool hasEnded_ = false;
  int64_t idleFrames_ = 0;
  int64_t bytes_ = 0;
  std::unordered_map<const AudioClip*, int64_t> clipUses_;  // items per held clip
  int64_t limit_ = kVoiceQueueMaxBytes;
};

}  // namespace bv
