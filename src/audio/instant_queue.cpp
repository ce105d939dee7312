/*
 * Counts the instant broadcasts in the voice queue and tests a new one against its ticket, the job
 * count and the byte limits. admit(), budget() and fits() judge by the count usage() took. They
 * reserve nothing, so two broadcasts prepared together can get the same budget; fits() then tests
 * the actual size.
 */
#include "audio/instant_queue.h"

#include <algorithm>
#include <string>

#include "audio/decode.h"

namespace bv {

const Error& errInstantInactive() {
  static const Error err = Error::make("instant playback is inactive or was canceled");
  return err;
}

const Error& errInstantQueueFull() {
  static const Error err =
      Error::make("instant queue is full (maximum " + std::to_string(kInstantMaxJobs) + " jobs)");
  return err;
}

InstantUsage InstantQueue::usage(const VoiceQueue& voice) {
  std::vector<uint64_t> sequences;
  std::vector<const AudioClip*> seen;
  InstantUsage usage;
  voice.forEachItem([&](const VoiceItem& item) {
    if (!item.instant) return;
    // Items with the same sequence are one job: clips A, B, A of 10 MiB each under one sequence
    // give one job and 20 MiB.
    if (std::find(sequences.begin(), sequences.end(), item.sequence) == sequences.end()) {
      sequences.push_back(item.sequence);
    }
    if (std::find(seen.begin(), seen.end(), item.clip.get()) == seen.end()) {
      seen.push_back(item.clip.get());
      usage.bytes += decodedSize(item.clip);
    }
  });
  usage.jobs = static_cast<int64_t>(sequences.size());
  return usage;
}

Result<int64_t> InstantQueue::blockBytes(const std::vector<ClipRef>& clips) {
  if (clips.empty()) return Error::make("instant sequence is empty");
  int64_t bytes = 0;
  std::vector<const AudioClip*> distinct;
  for (const ClipRef& clip : clips) {
    if (!clip || clip->samples.empty()) return Error::make("instant clip is empty");
    if (std::find(distinct.begin(), distinct.end(), clip.get()) == distinct.end()) {
      distinct.push_back(clip.get());
      bytes += decodedSize(clip);
    }
  }
  return bytes;
}

Error InstantQueue::admit(InstantTicket ticket, uint64_t generation,
                          const InstantUsage& usage) const {
  // Tested before the job count, so a cancelled broadcast is reported as inactive even when the
  // queue is full.
  if (ticket.generation != generation || ticket.epoch != epoch_) return errInstantInactive();
  if (usage.jobs >= kInstantMaxJobs) return errInstantQueueFull();
  return Error();
}

Result<int64_t> InstantQueue::budget(const InstantUsage& usage) const {
  // With 110 MiB queued the default limits leave 18 MiB, below the job limit of 32. The difference
  // can be zero or negative, which ends in the size error.
  int64_t budget = std::min(queueLimit_ - usage.bytes, jobLimit_);
  if (budget < static_cast<int64_t>(sizeof(Frame))) return errInstantTooLarge();
  return budget;
}

Error InstantQueue::fits(int64_t jobBytes, const InstantUsage& usage) const {
  if (jobBytes > jobLimit_ || usage.bytes + jobBytes > queueLimit_) return errInstantTooLarge();
  return Error();
}

}  // namespace bv
