// Reading device-API requests: bodies within a limit, JSON values and
// records, submitted and uploading forms, query integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "api/multipart.h"
#include "api/reply.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

namespace bv {

// The body limit of the small JSON requests.
inline constexpr size_t kSmallBodyLimit = 16384;

// Reads the whole body, at most limit bytes ("request body too large" when
// there are more). The body is closed on every way out.
Result<std::string> readSmallBody(http::Request& r, size_t limit);

// readSmallBody, then the first JSON value of the bytes; what follows it is
// not examined. Numbers keep their exact decimal text.
Result<json::Value> readJSON(http::Request& r, size_t limit);

// readJSON for a record (handlers then pick the members they know with
// json::RecordReader): null gives an empty object; any other value that is
// not an object fails ("json: the request must be an object, not …").
Result<json::Value> readJSONRecord(http::Request& r, size_t limit);

// readJSON into a free-form object; null fails with "JSON object required".
Result<json::Object> stringBody(http::Request& r, size_t limit);

// The values of a submitted form, as a browser sends them: those of a body
// sent as "application/x-www-form-urlencoded" (at most limit bytes) come
// first, then those of the query. A body of another type is not read. A
// malformed Content-Type, a body over the limit, a bad escape or a ';'
// separator is an error with the parser's message.
Result<http::Query> readFormValues(http::Request& r, size_t limit);

// A form that uploads a file: the multipart body (its text fields and file
// parts) and, beside it, the query of the URL.
struct UploadForm {
  multipart::Form form;
  http::Query query;

  // A text value: the query's first value of the name comes first (even when
  // it is empty), then the form's text field; "" when neither has one.
  std::string value(std::string_view name) const;
  // value() as a decimal integer with an optional sign, blanks around it
  // allowed; def when it does not parse.
  int64_t integer(std::string_view name, int64_t def) const;
  // The first file of the field, or nullptr.
  const multipart::FilePart* file(std::string_view name) const;
};

// Reads the body as a multipart form of at most maxBody bytes (the form's
// boundary from the Content-Type; the body is closed on every way out) and
// parses the query. A body over the limit or a form that does not parse is
// the parser's error.
Result<UploadForm> readUploadForm(http::Request& r, size_t maxBody);

// The first value of the query parameter as a decimal integer with an
// optional sign; def when it is missing, empty or does not parse.
int64_t intQuery(const http::Request& r, std::string_view key, int64_t def);

// Reads the body (at most the small-body limit) as one JSON object and lets
// `read` pick its members from it. An empty body, invalid JSON, a value that
// is not an object or a member of the wrong type is an error; null is an
// empty object.
template <class ReadMembers>
Error decodeRecordBody(http::Request& r, ReadMembers read) {
  auto [v, err] = readJSONRecord(r, kSmallBodyLimit);
  if (err) return err;
  json::RecordReader members(v, "the request");
  read(members);
  return members.error();
}

// decodeRecordBody for a handler that answers any decoding error alike:
// false when the body does not decode, the 400 "invalid JSON" reply then
// sent.
template <class ReadMembers>
bool readRecordBody(http::ReplyWriter& w, http::Request& r, ReadMembers read) {
  if (!decodeRecordBody(r, std::move(read))) return true;
  writeError(w, 400, "invalid JSON");
  return false;
}

}  // namespace bv
