// Instant broadcasts on the voice layer: the admission of a block (the
// ticket it took when it began, the number of blocks queued or playing),
// the memory it may decode to, and the epoch that cancels the broadcasts
// still being prepared. The blocks themselves are voice items marked
// instant (voice_queue.h).
//
// A plain record: the engine's lock guards it (audio.h), and it takes no
// lock of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/clip.h"
#include "audio/voice_queue.h"
#include "base/error.h"

namespace bv {

// Instant broadcasts: at most kInstantMaxJobs blocks queued or playing, one
// block decoding to at most kInstantJobMaxBytes and all of them together to
// kInstantQueueMaxBytes (16 bytes a frame; a clip counts once however often
// it is queued). The size error is errInstantTooLarge() of decode.h.
inline constexpr int64_t kInstantMaxJobs = 8;
inline constexpr int64_t kInstantJobMaxBytes = int64_t{32} << 20;
inline constexpr int64_t kInstantQueueMaxBytes = int64_t{128} << 20;
// The engine is off or armed for an update, or the broadcast was cancelled
// (a stop or a take-over) while it was being prepared.
const Error& errInstantInactive();
// kInstantMaxJobs broadcasts are already queued or playing.
const Error& errInstantQueueFull();

// What an instant broadcast noted when it began: the play generation and
// the instant epoch, both of which must still be current when it is queued.
struct InstantTicket {
  uint64_t generation = 0;
  uint64_t epoch = 0;
};

// The instant jobs (distinct sequences) queued or playing and the bytes of
// their distinct clips.
struct InstantUsage {
  int64_t jobs = 0;
  int64_t bytes = 0;
};

class InstantQueue {
 public:
  InstantTicket ticket(uint64_t generation) const { return {generation, epoch_}; }
  // The broadcasts being prepared can no longer be queued.
  void cancelPending() { epoch_++; }
  uint64_t epoch() const { return epoch_; }

  static InstantUsage usage(const VoiceQueue& voice);
  // The bytes of a block's distinct clips; an error for an empty block or
  // clip.
  static Result<int64_t> blockBytes(const std::vector<ClipRef>& clips);

  // errInstantInactive() unless the ticket is of generation, the live one,
  // and of this epoch; then errInstantQueueFull() when the jobs are at their
  // limit.
  Error admit(InstantTicket ticket, uint64_t generation, const InstantUsage& usage) const;
  // The bytes a broadcast may decode: the job limit, or less when the
  // instant audio queued leaves less; errInstantTooLarge() with no room for
  // one frame.
  Result<int64_t> budget(const InstantUsage& usage) const;
  // errInstantTooLarge() when a block of jobBytes passes a limit.
  Error fits(int64_t jobBytes, const InstantUsage& usage) const;
  // kInstantJobMaxBytes and kInstantQueueMaxBytes unless a test sets
  // smaller ones.
  void setLimits(int64_t jobBytes, int64_t queueBytes) {
    jobLimit_ = jobBytes;
    queueLimit_ = queueBytes;
  }

 private:
  uint64_t epoch_ = 0;
  int64_t jobLimit_ = kInstantJobMaxBytes;
  int64_t queueLimit_ = kInstantQueueMaxBytes;
};

}  // namespace bv
