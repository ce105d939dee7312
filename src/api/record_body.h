// Decoding the small JSON request bodies of the device-API handlers.
#pragma once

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

}  // namespace bv
