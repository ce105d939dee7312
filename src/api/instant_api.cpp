/*
 * Takes a broadcast request from JSON to a queued block of clips. postInstant checks that the
 * device is active, reads and parses the body, validates it and calls queueInstant, and the first
 * failure decides the reply. queueInstant hands playback a callback that receives a byte budget,
 * decodes the needed clips within it and returns them in playing order with their gaps. Errors are
 * wrapped on the way up, and instantErrorStatus picks the status from the cause inside.
 */
#include "api/instant_api.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "api/reply.h"
#include "api/request.h"
#include "audio/decode.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/config.h"
#include "core/media_folders.h"
#include "core/settings.h"
#include "core/status_board.h"
#include "core/voice_tracks.h"
#include "playback/playback.h"
#include "schedule/block_play.h"
#include "schedule/schedule.h"

namespace bv {

namespace {

using json::Value;

// The version the route tells its clients.
constexpr int64_t kInstantVersion = 2;

// The four characters JSON counts as white space; the C library's isspace would also take vertical
// tab and form feed.
bool isJSONSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool onlyJSONSpace(std::string_view text) {
  for (char c : text) {
    if (!isJSONSpace(c)) return false;
  }
  return true;
}

// A chime of the media folder's chime folder, decoded within the budget,
// which shrinks by the clip's bytes.
Result<ClipRef> decodeChime(const InstantDecoders& decoders, const std::string& mediaDir,
                            const std::string& name, int64_t& budget) {
  // The name comes from the request; an empty path means that safeJoin would not join it to the
  // folder.
  std::string path = fs::safeJoin(fs::joinPath(mediaDir, media::kChime), name);
  if (path.empty()) return Error::make("invalid instant chime path");
  return decoders.path(path, budget);
}

// The size of the decoded samples, not of the MP3 data. The clip must not be null.
int64_t clipBytes(const ClipRef& clip) {
  return static_cast<int64_t>(clip->samples.size() * sizeof(Frame));
}

// Decodes what the block needs, in the order that spends the budget:
// chimes, framing tracks, files. The clips stay with the caller's block.
struct DecodedBlock {
  // A chime the request does not name stays null, and so does the separator when there is one
  // pass; instantOrder skips null clips.
  ClipRef startChime, endChime, opening, separator, closing;
  std::vector<ClipRef> body;
};

Error decodeBlock(const InstantDecoders& decoders, const Config& cfg, const InstantRequest& req,
                  int64_t budget, DecodedBlock& out) {
  // Every clip is tested against what is left of the budget and then
  // subtracted from it, so the job never passes what it was granted.
  auto spend = [&budget](Result<ClipRef> r, ClipRef& into) -> Error {
    // A failed decode spends nothing. With a budget of 1000 bytes and a first clip of 400, the
    // next decoder is given 600.
    if (r.err) return r.err;
    budget -= clipBytes(r.value());
    into = std::move(r.value());
    return Error();
  };
  struct ChimeStep {
    const std::string& name;
    ClipRef& into;
    const char* prefix;
  };
  for (const ChimeStep& c : {ChimeStep{req.startChime, out.startChime, "start_chime: %w"},
                             ChimeStep{req.endChime, out.endChime, "end_chime: %w"}}) {
    if (c.name.empty()) continue;
    if (Error err = spend(decodeChime(decoders, cfg.mediaDir, c.name, budget), c.into)) {
      return errorw(c.prefix, err);
    }
  }
  struct TrackStep {
    int64_t track;
    ClipRef& into;
  };
  for (const TrackStep& t : {TrackStep{kInstantOpeningTrack, out.opening},
                             TrackStep{kInstantSeparatorTrack, out.separator},
                             TrackStep{kInstantClosingTrack, out.closing}}) {
    // The separator sounds between passes, so with one pass track 4 is neither decoded nor
    // required.
    if (t.track == kInstantSeparatorTrack && req.times <= 1) continue;
    std::string path = ttsTrackPath(cfg.dataDir, t.track).value();
    if (Error err = spend(decoders.path(path, budget), t.into)) {
      return errorw("required special track" + std::to_string(t.track) + ": %w", err);
    }
  }
  out.body.resize(req.files.size());
  for (size_t i = 0; i < req.files.size(); i++) {
    // Clip names count from 1, the error text from 0: the first file is instant-1.mp3 and
    // files[0].
    std::string name = "instant-" + std::to_string(i + 1) + ".mp3";
    if (Error err = spend(decoders.mp3(req.files[i], budget, std::move(name)), out.body[i])) {
      return errorw("files[" + std::to_string(i) + "]: %w", err);
    }
  }
  return Error();
}

void postInstant(Device& device, http::ReplyWriter& w, http::Request& r) {
  if (Error err = device.settings.requireActive()) {
    writeError(w, 409, err.message());
    return;
  }
  auto [body, bodyErr] = readSmallBody(r, kInstantBodyLimit);
  if (bodyErr) {
    writeError(w, 413, bodyErr.message());
    return;
  }
  auto [req, parseErr] = parseInstantRequest(body);
  if (parseErr) {
    writeError(w, 400, parseErr.message());
    return;
  }
  if (Error err = validateInstant(req)) {
    writeError(w, 400, err.message());
    return;
  }
  if (Error err = queueInstant(device, req)) {
    writeError(w, instantErrorStatus(err), err.message());
    return;
  }
  writeJSON(w, 202,
            Value::object({{"status", Value::string("queued")},
                           {"mac", Value::string(req.mac)},
                           {"version", Value::integer(kInstantVersion)}}));
}

}  // namespace

// parseFirst reads one value and reports in used where it ended, so the rest of the body can be
// tested for stray text.
Result<InstantRequest> parseInstantRequest(std::string_view body) {
  size_t used = 0;
  auto [v, err] = json::parseFirst(body, json::ParseOptions{.numbersAsText = true}, &used);
  if (!err && !v.isNull() && !v.isObject()) err = json::kindError("the request", "an object", v);
  InstantRequest req;
  if (!err) {
    // A body of null is read as an object without members, which validateInstant then refuses for
    // its missing mac.
    static const Value kEmpty = Value::object();
    json::RecordReader m(v.isNull() ? kEmpty : v, "the request");
    m.str("mac", req.mac);
    m.integer("times", req.times);
    // Absent and null leave gapDS empty, which differs from a written 0: validateInstant refuses
    // the first and accepts the second.
    if (const Value* gap = m.member("gap_ds"); gap != nullptr && !gap->isNull()) {
      int64_t n = 0;
      m.integer("gap_ds", n);
      req.gapDS = n;
    }
    m.str("start_chime", req.startChime);
    m.str("end_chime", req.endChime);
    m.byteList("files", req.files);
    // Comes last, when the reader has been asked for every known member.
    m.refuseUnknown();
    err = m.error();
  }
  if (err) return wrap("invalid instant JSON", err);
  if (!onlyJSONSpace(body.substr(used))) {
    return Error::make("exactly one JSON object is required");
  }
  return req;
}

Error validateInstant(const InstantRequest& req) {
  if (trimSpace(req.mac).empty()) return Error::make("mac is required");
  if (req.times < 1 || req.times > 5) return Error::make("times must be 1..5");
  if (!req.gapDS || *req.gapDS < 0 || *req.gapDS > 100) {
    return Error::make("gap_ds must be 0..100");
  }
  for (const std::string* chime : {&req.startChime, &req.endChime}) {
    if (chime->size() > kInstantMaxChimeBytes || chime->find('\0') != std::string::npos) {
      return Error::make("chime name must be at most 95 UTF-8 bytes and contain no NUL");
    }
  }
  if (req.files.empty() || req.files.size() > kInstantMaxFiles) {
    return Error::make("files must contain 1..8 base64 MP3 files");
  }
  for (const std::string& file : req.files) {
    if (file.empty() || file.size() > kInstantMaxFileBytes) {
      return Error::make("each MP3 file must be 1..500 KiB");
    }
  }
  // Each distinct item once: the repetitions of the body and the separators
  // between them do not count.
  size_t items =
      req.files.size() + 2 + (req.startChime.empty() ? 0 : 1) + (req.endChime.empty() ? 0 : 1);
  // The 2 stands for opening and closing. Six files without chimes make 8 and pass; five with both
  // chimes make 9 and are refused. In effect a request can hold six files, five with one chime and
  // four with two, fewer than kInstantMaxFiles.
  if (items > kInstantMaxItems) {
    return Error::make("compiled block exceeds 8 items (body, chimes, opening and closing)");
  }
  return Error();
}

InstantDecoders defaultInstantDecoders() {
  return {decodeInstantPath, decodeInstantMP3};
}

// The callback holds cfg, req and decoders by reference, so it must not outlive this call.
Error queueInstant(Device& device, const InstantRequest& req, const InstantDecoders& decoders) {
  Config cfg = device.settings.config();
  return device.playback.broadcastInstant([&](int64_t budget) -> Result<InstantBlock> {
    DecodedBlock block;
    if (Error err = decodeBlock(decoders, cfg, req, budget, block)) return err;
    auto [gap, gapErr] = gapOfTenths(req.gapDS.value_or(0));
    if (gapErr) return gapErr;
    return InstantBlock{instantOrder(block.startChime, block.opening, block.body, block.separator,
                                     block.closing, block.endChime, req.times),
                        gap, instantBroadcastGap(device)};
  });
}

// Two passes of files a and b with a start chime give: start chime, opening, a, b, separator, a,
// b, closing. A repeated pass adds the same clips again without a new decode.
std::vector<ClipRef> instantOrder(const ClipRef& startChime, const ClipRef& opening,
                                  const std::vector<ClipRef>& body, const ClipRef& separator,
                                  const ClipRef& closing, const ClipRef& endChime, int64_t times) {
  std::vector<ClipRef> out;
  auto add = [&out](const ClipRef& clip) {
    if (clip) out.push_back(clip);
  };
  add(startChime);
  add(opening);
  for (int64_t pass = 0; pass < times; pass++) {
    if (pass > 0) add(separator);
    for (const ClipRef& clip : body) add(clip);
  }
  add(closing);
  add(endChime);
  return out;
}

Duration instantBroadcastGap(Device& device) {
  if (device.schedule == nullptr) return Duration(0);
  int64_t seconds = device.schedule->typed()->broadcastGapSeconds;
  // Held to what a duration can hold (about 292 years).
  constexpr int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
  // A negative number becomes 0. The upper bound is rounded down to whole seconds, so the
  // conversion to Duration cannot overflow.
  return std::chrono::seconds(std::clamp<int64_t>(seconds, 0, kMaxSeconds));
}

// Goes by the mark that refusalOf finds in the error; an error without one of the three is
// answered 400.
int instantErrorStatus(const Error& err) {
  switch (refusalOf(err)) {
    case Refusal::kInstantQueueFull:
      return 429;
    case Refusal::kInstantTooLarge:
      return 413;
    case Refusal::kInstantInactive:
      return 409;
    default:
      return 400;
  }
}

// Answers without a look at the device, so a client can ask while it is inactive.
void handleMP3InstantGet(Device&, http::ReplyWriter& w, http::Request&) {
  writeJSON(w, 200, Value::object({{"version", Value::integer(kInstantVersion)}}));
}

void handleMP3InstantPost(Device& device, http::ReplyWriter& w, http::Request& r) {
  postInstant(device, w, r);
}

}  // namespace bv
