/*
 * Builds the replies of the API handlers in two formats, JSON and plain text. The JSON replies all
 * end in writeJSONText and the error replies in writeError; both set the headers first, then the
 * status, then send the body.
 */
#include "api/reply.h"

#include <string>

namespace bv {

void writeJSONText(http::ReplyWriter& w, int status, std::string_view encoded) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  std::string body(encoded);
  body += '\n';
  w.write(body);
}

void writeJSON(http::ReplyWriter& w, int status, const json::Value& v) {
  writeJSONText(w, status, json::encode(v));
}

void replyOK(http::ReplyWriter& w, json::Object members) {
  // Replaces a "status" member that the caller passed, so the reply says "ok" whatever members
  // holds.
  members["status"] = json::Value::string("ok");
  writeJSON(w, 200, json::Value::object(std::move(members)));
}

void writeError(http::ReplyWriter& w, int status, std::string_view message) {
  http::Headers& h = w.header();
  // A length set earlier would describe another body, not this message and its line feed.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(message);
  body += '\n';
  w.write(body);
}

void writeRefusal(http::ReplyWriter& w, std::string_view text) {
  json::Object o;
  o["code"] = json::Value::string("UNSUPPORTED_FEATURE");
  o["error"] = json::Value::string(std::string(text));
  writeJSON(w, 501, json::Value::object(std::move(o)));
}

void methodNotAllowed(http::ReplyWriter& w, std::string_view allow) {
  w.header().set("Allow", std::string(allow));
  writeError(w, 405, "Method Not Allowed");
}

}  // namespace bv
