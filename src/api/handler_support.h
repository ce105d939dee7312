// What the device-API handlers share: decoding the small JSON request
// bodies, the "ok" reply and the status timestamps.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "remote/control_api.h"

namespace bv {

// Reads the body (at most the small-body limit) as one JSON object for the
// record named `record` and lets `read` pick its members from it. An empty
// body, invalid JSON, a value that is not an object or a member of the
// wrong type is an error; null is an empty object.
template <class ReadMembers>
Error decodeRecordBody(http::Request& r, const char* record, ReadMembers read) {
  auto [v, err] = readJSONRecord(r, kSmallBodyLimit, record);
  if (err) return err;
  json::RecordReader members(v, record);
  read(members);
  return members.error();
}

// decodeRecordBody for a handler that answers any decoding error alike:
// false when the body does not decode, the 400 "invalid JSON" reply then
// sent.
template <class ReadMembers>
bool readRecordBody(http::ReplyWriter& w, http::Request& r, const char* record, ReadMembers read) {
  if (!decodeRecordBody(r, record, std::move(read))) return true;
  writeError(w, 400, "invalid JSON");
  return false;
}

// The 200 reply: the members and "status": "ok".
inline void replyOK(http::ReplyWriter& w, json::Object members) {
  members["status"] = json::Value::string("ok");
  writeJSON(w, 200, json::Value::object(std::move(members)));
}

// Milliseconds since the Unix epoch.
inline int64_t unixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace bv
