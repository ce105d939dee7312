/*
 * Serves the stored schedule document and plays single blocks on request. Reading and replacing go
 * through haveSchedule first, since the functions behind it use the holder without a test. Both
 * run routes go through readRunBody, which checks that the agent is active and decodes the body,
 * and then differ in where the block comes from: the stored document or the request. Either way
 * the block passes blockError before playScheduleBlock gets it.
 */
#include "api/schedule_api.h"

#include <chrono>
#include <memory>
#include <vector>

#include "api/reply.h"
#include "api/request.h"
#include "core/settings.h"
#include "core/status_board.h"
#include "playback/playback.h"
#include "schedule/block_play.h"
#include "schedule/schedule.h"

namespace bv {

namespace {

void getSchedule(Device& device, http::ReplyWriter& w, http::Request& r) {
  // The top level is copied; the members below it are never changed in place.
  json::Value document = device.schedule->document();
  // A document that is not an object gives a reply with just the three members set below.
  json::Object copy = document.isObject() ? document.asObject() : json::Object();
  // Set after the copy, so mac, tv and now replace stored members of the same name in the reply,
  // while the stored document keeps its own.
  copy["mac"] = json::Value::string(r.queryValue("mac"));
  copy["tv"] = json::Value::integer(1);
  auto now = device.clock.now().time_since_epoch();
  copy["now"] = json::Value::integer(std::chrono::floor<std::chrono::seconds>(now).count());
  writeJSON(w, 200, json::Value::object(std::move(copy)));
}

void postSchedule(Device& device, http::ReplyWriter& w, http::Request& r) {
  auto [body, err] = readSmallBody(r, kScheduleBodyLimit);
  if (err) {
    writeError(w, 413, err.message());
    return;
  }
  auto [document, parseErr] = json::parse(body);
  if (parseErr || !(document.isObject() || document.isNull())) {
    writeError(w, 400, "invalid JSON");
    return;
  }
  // The count and the mac are taken before saveDocument receives the document by move; blocks and
  // mac point into it and must not be used after that. Without a blocks array the count is 0.
  const json::Value* blocks = document.find("blocks");
  int64_t count =
      blocks != nullptr && blocks->isArray() ? static_cast<int64_t>(blocks->asArray().size()) : 0;
  const json::Value* mac = document.find("mac");
  std::string echoed = mac != nullptr && mac->isString() ? mac->asString() : "";
  if (Error saveErr = device.schedule->saveDocument(std::move(document))) {
    writeError(w, 400, saveErr.message());
    return;
  }
  replyOK(w, {{"mac", json::Value::string(echoed)}, {"count", json::Value::integer(count)}});
}

// A missing mac or one that is not a string gives "", so it never makes a run fail; it is just
// echoed in the reply.
std::string bodyMac(const json::Object& body) {
  auto it = body.find("mac");
  return it != body.end() && it->second.isString() ? it->second.asString() : "";
}

// run: the stored block at `index` plays now.
void runStoredBlock(Device& device, http::ReplyWriter& w, const json::Object& body) {
  auto member = [&body](std::string_view key) -> const json::Value* {
    auto it = body.find(std::string(key));
    return it == body.end() ? nullptr : &it->second;
  };
  // Tested here and not in readRunBody, because runBodyBlock takes its block from the body and
  // does not need the holder.
  if (device.schedule == nullptr) {
    writeError(w, 503, "the schedule is not available yet");
    return;
  }
  // A missing index becomes -1, which the range check below refuses. With 3 stored blocks, 0 to 2
  // pass and 3 is refused.
  int64_t index = json::intNumber(member("index"), -1);
  // Holding the shared pointer keeps this document alive while blocks and stored refer into it,
  // whatever the holder does in the meantime.
  std::shared_ptr<const ScheduleDocument> document = device.schedule->typed();
  const std::vector<ScheduleBlock>& blocks = document->blocks;
  if (index < 0 || static_cast<uint64_t>(index) >= blocks.size()) {
    writeError(w, 400, "index is outside configured schedule blocks");
    return;
  }
  // An element that is not an object runs as an empty block.
  const ScheduleBlock& stored = blocks[static_cast<size_t>(index)];
  const ScheduleBlock block = stored.isObject ? stored : readScheduleBlock(json::Value::object());
  // Stored blocks are checked like sent ones, so one that does not pass gives 400 and nothing
  // plays.
  if (Error err = blockError(block, 0)) {
    writeError(w, 400, err.message());
    return;
  }
  if (Error err = playScheduleBlock(device.settings, device.playback, block, device.clock.now())) {
    writeError(w, 400, err.message());
    return;
  }
  replyOK(w, {{"mac", json::Value::string(bodyMac(body))}, {"index", json::Value::integer(index)}});
}

// run-temp: the block of the body plays now, unless voice is playing or
// queued and the sender did not ask to queue behind it.
void runBodyBlock(Device& device, http::ReplyWriter& w, const json::Object& body) {
  auto block = body.find("block");
  if (block == body.end() || !block->second.isObject()) {
    writeError(w, 400, "block is required");
    return;
  }
  auto queueIfBusy = body.find("queue_if_busy");
  // Just the JSON value true queues; the number 1 or the text "true" counts as false.
  bool queue =
      queueIfBusy != body.end() && queueIfBusy->second.isBool() && queueIfBusy->second.asBool();
  // Tested before the block is decoded, so while voice is busy an invalid block gets 409 as well,
  // not 400.
  if (device.playback.voiceBusy() && !queue) {
    writeError(w, 409, "DEVICE_BUSY: voice broadcast is already active");
    return;
  }
  ScheduleBlock read = readScheduleBlock(block->second);
  if (Error err = blockError(read, 0)) {
    writeError(w, 400, err.message());
    return;
  }
  if (Error err = playScheduleBlock(device.settings, device.playback, read, device.clock.now())) {
    writeError(w, 400, err.message());
    return;
  }
  replyOK(w, {{"mac", json::Value::string(bodyMac(body))}});
}

// What both run routes check first: an active agent, then a body that is one
// JSON object. False when it has answered.
bool readRunBody(Device& device, http::ReplyWriter& w, http::Request& r, json::Object& body) {
  // Comes before the body is read: an inactive agent answers 409 even to a malformed body.
  if (Error inactive = device.settings.requireActive()) {
    writeError(w, 409, inactive.message());
    return false;
  }
  // stringBody refuses null too, so the run functions get a real object. Each failure here, a body
  // over the limit included, becomes the same 400, where postSchedule answers 413 for a body it
  // cannot read.
  auto [object, err] = stringBody(r, kScheduleBodyLimit);
  if (err) {
    writeError(w, 400, "invalid JSON");
    return false;
  }
  body = std::move(object);
  return true;
}

// The schedule holder, or false after the 503 when there is none yet.
bool haveSchedule(Device& device, http::ReplyWriter& w) {
  if (device.schedule != nullptr) return true;
  writeError(w, 503, "the schedule is not available yet");
  return false;
}

}  // namespace

void handleScheduleRun(Device& device, http::ReplyWriter& w, http::Request& r) {
  json::Object body;
  if (readRunBody(device, w, r, body)) runStoredBlock(device, w, body);
}

void handleScheduleRunTemp(Device& device, http::ReplyWriter& w, http::Request& r) {
  json::Object body;
  if (readRunBody(device, w, r, body)) runBodyBlock(device, w, body);
}

void handleScheduleGet(Device& device, http::ReplyWriter& w, http::Request& r) {
  if (haveSchedule(device, w)) getSchedule(device, w, r);
}

void handleSchedulePost(Device& device, http::ReplyWriter& w, http::Request& r) {
  if (haveSchedule(device, w)) postSchedule(device, w, r);
}

}  // namespace bv
