// The replies every device-API handler writes: the JSON reply, the "ok"
// reply, the plain-text error reply, the 501 refusal; and the 405 that the
// route table answers for a method the route does not take.
#pragma once

#include <string_view>

#include "base/http.h"
#include "base/json.h"

namespace bv {

// A JSON reply: Content-Type "application/json", the status, the compact
// text and a line feed.
void writeJSON(http::ReplyWriter& w, int status, const json::Value& v);
// The same for a value already encoded as compact JSON.
void writeJSONText(http::ReplyWriter& w, int status, std::string_view encoded);

// Records that write themselves in their fixed member order.
template <class T>
concept JSONRecord = requires(const T& t, json::Writer& jw) {
  t.write(jw);
};

template <JSONRecord T>
void writeJSON(http::ReplyWriter& w, int status, const T& record) {
  json::Writer jw;
  record.write(jw);
  writeJSONText(w, status, jw.str());
}

// The 200 reply: the members and "status": "ok".
void replyOK(http::ReplyWriter& w, json::Object members);

// The plain-text error reply: the message and a line feed, with
// Content-Type "text/plain; charset=utf-8" and X-Content-Type-Options
// "nosniff".
void writeError(http::ReplyWriter& w, int status, std::string_view message);

// The 501 reply for a feature only the hardware boxes have.
void writeRefusal(http::ReplyWriter& w, std::string_view text);

// The 405 reply with Allow set to `allow`, the methods the route takes
// ("POST", "GET, POST").
void methodNotAllowed(http::ReplyWriter& w, std::string_view allow);

}  // namespace bv
