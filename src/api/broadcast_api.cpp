/*
 * Turns the four broadcast requests into calls on the device's playback. Each handler decodes the
 * body into a BroadcastBody, runs its checks, acts on playback and answers through replyTrack; a
 * failed check writes its own error reply and returns. Where a block is to be played, it is read,
 * forced into the command's after-play mode and validated before the stop call, so a block that
 * fails validation leaves the sound as it was.
 */
#include "api/broadcast_api.h"

#include <optional>
#include <string>

#include "api/reply.h"
#include "api/request.h"
#include "core/settings.h"
#include "core/status_board.h"
#include "core/voice_tracks.h"
#include "playback/playback.h"
#include "schedule/block_play.h"
#include "schedule/schedule.h"

namespace bv {

namespace {

// The body limit of stop, stop-current and evacuation (a block may be long).
constexpr size_t kBroadcastBodyLimit = 4194304;

// The body of the four routes; members not listed are ignored.
struct BroadcastBody {
  std::string mac;
  int64_t track = 0;
  std::optional<json::Value> block;  // an object; null counts as none
  bool evacuation = false;           // accepted, not used
};

// An absent or null block leaves body.block empty, while a number or an array in its place is an
// error. What the object holds is not looked at here; readScheduleBlock and blockError do that
// later.
Result<BroadcastBody> readBroadcastBody(http::Request& r, size_t limit) {
  auto [v, err] = readJSONRecord(r, limit);
  if (err) return err;
  BroadcastBody body;
  json::RecordReader m(v, "the request");
  m.str("mac", body.mac);
  m.integer("track", body.track);
  m.boolean("evacuation", body.evacuation);
  if (Error e = m.error()) return e;
  if (const json::Value* block = m.member("block"); block != nullptr && !block->isNull()) {
    if (!block->isObject()) return json::kindError("member \"block\"", "an object", *block);
    body.block = *block;
  }
  return body;
}

// The sender's block with the after-play mode the command plays it in and no
// background folder.
ScheduleBlock forcedBlock(const json::Value& block, int64_t afterPlay) {
  ScheduleBlock read = readScheduleBlock(block);
  // Set after the read, so both values replace whatever the sender wrote for them.
  read.afterPlay = afterPlay;
  read.bgFolder.clear();
  return read;
}

// The mac goes back as it came; track is 0 for the commands that play no numbered track.
void replyTrack(http::ReplyWriter& w, const BroadcastBody& body, int64_t track) {
  replyOK(w, {{"mac", json::Value::string(body.mac)}, {"track", json::Value::integer(track)}});
}

}  // namespace

void handleBroadcastStop(Device& device, http::ReplyWriter& w, http::Request& r) {
  auto [body, err] = readBroadcastBody(r, kBroadcastBodyLimit);
  if (err) {
    writeError(w, 400, "invalid JSON");
    return;
  }
  device.playback.stopAll();
  replyTrack(w, body, 0);
}

void handleBroadcastCurrentStop(Device& device, http::ReplyWriter& w, http::Request& r) {
  auto [body, err] = readBroadcastBody(r, kBroadcastBodyLimit);
  if (err) {
    writeError(w, 400, "invalid JSON");
    return;
  }
  std::optional<ScheduleBlock> block;
  // The device must be active only to play a block; a bare stop goes through while inactive.
  if (body.block) {
    if (Error inactive = device.settings.requireActive()) {
      writeError(w, 409, inactive.message());
      return;
    }
    block = forcedBlock(*body.block, 3);
    if (Error invalid = blockError(*block, 0)) {
      writeError(w, 400, invalid.message());
      return;
    }
  }
  device.playback.stopCurrentAnnouncement();
  if (block) {
    // An error from here on is answered after the announcement has already been stopped.
    if (Error playErr =
            playPriorityBlock(device.settings, device.playback, *block, device.clock.now())) {
      writeError(w, 400, playErr.message());
      return;
    }
  }
  replyTrack(w, body, 0);
}

void handleBroadcastEmergency(Device& device, http::ReplyWriter& w, http::Request& r) {
  if (Error inactive = device.settings.requireActive()) {
    writeError(w, 409, inactive.message());
    return;
  }
  auto [body, err] = readBroadcastBody(r, kSmallBodyLimit);
  if (err) {
    writeError(w, 400, "invalid JSON");
    return;
  }
  // A body without a track arrives here as 0 and is refused by the range.
  if (!validTrack(body.track)) {
    writeError(w, 400, "track must be 1..100");
    return;
  }
  // value() is taken without a look at the error, which rests on the range check above.
  std::string path = ttsTrackPath(device.settings.config().dataDir, body.track).value();
  if (Error playErr = device.playback.startEmergency(path)) {
    writeError(w, 400, playErr.message());
    return;
  }
  replyTrack(w, body, body.track);
}

void handleBroadcastEvacuation(Device& device, http::ReplyWriter& w, http::Request& r) {
  if (Error inactive = device.settings.requireActive()) {
    writeError(w, 409, inactive.message());
    return;
  }
  auto [body, err] = readBroadcastBody(r, kBroadcastBodyLimit);
  // A body that does not decode and one without a block get the same reply.
  if (err || !body.block) {
    writeError(w, 400, "block is required");
    return;
  }
  ScheduleBlock block = forcedBlock(*body.block, 0);
  if (Error invalid = blockError(block, 0)) {
    writeError(w, 400, invalid.message());
    return;
  }
  device.playback.stopAll();
  if (Error playErr =
          playPriorityBlock(device.settings, device.playback, block, device.clock.now())) {
    writeError(w, 400, playErr.message());
    return;
  }
  replyTrack(w, body, 0);
}

}  // namespace bv
