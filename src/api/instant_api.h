// Instant broadcasts: up to eight MP3 files sent in one request, played at
// once as one block framed by the agent's own voice tracks 3 (opening),
// 4 (between repetitions) and 5 (closing) and, when named, two chimes of the
// media folder. Music is silent while the block sounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/control_api.h"
#include "audio/clip.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace bv {

// The body limit of a broadcast request.
inline constexpr size_t kInstantBodyLimit = 4194304;
// The most files of one request, and the size of each once decoded from
// Base64.
inline constexpr size_t kInstantMaxFiles = 8;
inline constexpr size_t kInstantMaxFileBytes = 512000;
// The most items of the compiled block, each distinct item counted once.
inline constexpr size_t kInstantMaxItems = 8;
// The longest chime name, in bytes of UTF-8.
inline constexpr size_t kInstantMaxChimeBytes = 95;
// The voice tracks that frame a broadcast.
inline constexpr int64_t kInstantOpeningTrack = 3;
inline constexpr int64_t kInstantSeparatorTrack = 4;
inline constexpr int64_t kInstantClosingTrack = 5;

// The request body.
struct InstantRequest {
  std::string mac;
  int64_t times = 0;
  std::optional<int64_t> gapDS;  // tenths of a second; 0 gives 3 seconds
  std::string startChime;
  std::string endChime;
  std::vector<std::string> files;  // MP3 data
};

// Reads the body as exactly one JSON object of the request's members and
// no others. The decoder's error, or "exactly one JSON object is required"
// when anything but white space follows the object.
Result<InstantRequest> parseInstantRequest(std::string_view body);
// The request's own rules; the first failure.
Error validateInstant(const InstantRequest& req);

// How a broadcast turns its files into clips (the decoders of decode.h,
// unless a test stands in).
struct InstantDecoders {
  std::function<Result<ClipRef>(const std::string& path, int64_t budget)> path;
  std::function<Result<ClipRef>(std::string_view mp3, int64_t budget, std::string name)> mp3;
};
InstantDecoders defaultInstantDecoders();

// Decodes the chimes, the framing tracks and the files within the engine's
// budget and queues the block. A failure queues nothing. The engine's
// instant errors are recognised through the wrapping.
Error queueInstant(Device& device, const InstantRequest& req,
                   const InstantDecoders& decoders = defaultInstantDecoders());

// The block: start chime, opening, `times` passes of the body with the
// separator before every pass but the first, closing, end chime. Absent
// clips are left out.
std::vector<ClipRef> instantOrder(const ClipRef& startChime, const ClipRef& opening,
                                  const std::vector<ClipRef>& body, const ClipRef& separator,
                                  const ClipRef& closing, const ClipRef& endChime, int64_t times);

// The least silence between the last voice and a broadcast: the schedule's
// `broadcast_gap_seconds` (whole seconds; anything else, or a negative
// number, is 0); 0 without a schedule holder.
Duration instantBroadcastGap(Device& device);

// The reply status of a failed queueInstant: 429 queue full, 413 too large,
// 409 inactive or cancelled, 400 anything else.
int instantErrorStatus(const Error& err);

// mp3/instant (GET): the version of the instant request.
void handleMP3InstantGet(Device& device, http::ReplyWriter& w, http::Request& r);
// mp3/instant (POST): queues a broadcast (202).
void handleMP3InstantPost(Device& device, http::ReplyWriter& w, http::Request& r);

}  // namespace bv
