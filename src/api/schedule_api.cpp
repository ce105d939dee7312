#include "api/schedule_api.h"

#include <chrono>

#include "api/reply.h"
#include "api/request.h"
#include "core/application.h"
#include "schedule/schedule.h"

namespace bv {

namespace {

void getSchedule(Device& device, http::ReplyWriter& w, http::Request& r) {
  // The top level is copied; the members below it are never changed in place.
  json::Value document = device.schedule->document();
  json::Object copy = document.isObject() ? document.asObject() : json::Object();
  copy["mac"] = json::Value::string(r.queryValue("mac"));
  copy["tv"] = json::Value::integer(1);
  auto now = device.app.clock().now().time_since_epoch();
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

}  // namespace

void handleSchedule(Device& device, http::ReplyWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "POST") {
    methodNotAllowed(w, "GET, POST");
    return;
  }
  if (device.schedule == nullptr) {
    writeError(w, 503, "the schedule is not available yet");
    return;
  }
  if (r.method == "GET") {
    getSchedule(device, w, r);
  } else {
    postSchedule(device, w, r);
  }
}

}  // namespace bv
