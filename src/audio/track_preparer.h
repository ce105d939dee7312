// The next music track, decoded before it is needed: while one track plays,
// the music player asks for the clip of the one after it, and takes it when
// the current track ends, without waiting on the output thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/clip.h"
#include "audio/clip_cache.h"
#include "base/error.h"

namespace bv {

// The lock of a preparer is a leaf: it is held only for the preparer's own
// bookkeeping, never while a file is read or decoded or a clip is freed, and
// no other lock is taken under it. The engine calls it with its own lock
// held, from handler threads and from the output thread.
class TrackPreparer {
 public:
  virtual ~TrackPreparer() = default;

  // Starts preparing the clip of path for ticket. A request of an earlier
  // ticket, and a result of one that was not taken, are dropped.
  virtual void prepare(uint64_t ticket, const std::string& path) = 0;

  // The result for ticket, the clip or the decoding error, handed over once
  // it is ready; nothing while it is still being prepared, once it was taken,
  // or when ticket is not the one asked for last. Never waits for a decoding
  // that runs elsewhere.
  virtual std::optional<Result<ClipRef>> take(uint64_t ticket) = 0;

  // Drops the request and a result not taken.
  virtual void cancel() = 0;

  // Takes a clip the caller no longer plays and lets it go on another
  // thread: freeing a 3-minute track (127 MiB of frames) takes milliseconds
  // that the output thread does not have.
  virtual void retire(ClipRef clip) = 0;

  // The frames of a prepared clip waiting to be taken, in bytes.
  virtual int64_t preparedBytes() = 0;
};

// One worker thread that decodes with decode, started at the first request
// and ended when the preparer goes (after the decoding in progress, if any).
std::unique_ptr<TrackPreparer> newWorkerPreparer(DecodeFunc decode);

// Decodes on take, on the taking thread: decode is called in the order and
// at the moments a player that decodes each track when it needs it would
// call it, and a take always finds the result. For tests that check the
// exact output and the order of decodings.
std::unique_ptr<TrackPreparer> newDecodeOnTakePreparer(DecodeFunc decode);

}  // namespace bv
