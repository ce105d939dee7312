// The device API's route table and the request and reply functions every
// handler uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

namespace bv {

class Application;

// The largest request body a tunnelled request may carry.
inline constexpr size_t kMaxRequestBody = 4194304;
// The body limit of the small JSON requests.
inline constexpr size_t kSmallBodyLimit = 16384;

// ---------------------------------------------------------------- requests

// Reads the whole body, at most limit bytes ("request body too large" when
// there are more). The body is closed on every way out.
Result<std::string> readSmallBody(http::Request& r, size_t limit);

// readSmallBody, then the first JSON value of the bytes; what follows it is
// not examined. Numbers keep their exact decimal text.
Result<json::Value> readJSON(http::Request& r, size_t limit);

// readJSON for a record named `record` (handlers then pick the members they
// know with json::RecordReader): null gives an empty object; any other
// value that is not an object fails as the decoder does.
Result<json::Value> readJSONRecord(http::Request& r, size_t limit, std::string_view record);

// readJSON into a free-form object; null fails with "JSON object required".
Result<json::Object> stringBody(http::Request& r, size_t limit);

// The first value of the query parameter as a decimal integer with an
// optional sign; def when it is missing, empty or does not parse.
int64_t intQuery(const http::Request& r, std::string_view key, int64_t def);

// The absolute path of a client-supplied name inside root, or "" when the
// name is refused (empty, absolute, a drive or UNC name, or escaping root).
std::string safeJoin(const std::string& root, const std::string& name);

// ---------------------------------------------------------------- replies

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

// The plain-text error reply: the message and a line feed, with
// Content-Type "text/plain; charset=utf-8" and X-Content-Type-Options
// "nosniff".
void writeError(http::ReplyWriter& w, int status, std::string_view message);

// The 501 reply for a feature only the hardware boxes have.
void writeRefusal(http::ReplyWriter& w, std::string_view text);

// True when the method is `method`; otherwise the 405 reply (with Allow set
// to `method`) has been sent.
bool requireMethod(http::ReplyWriter& w, const http::Request& r, std::string_view method);

// The 405 reply with Allow set to `allow` (handlers that switch on the
// method themselves use "GET, POST").
void methodNotAllowed(http::ReplyWriter& w, std::string_view allow);

// ---------------------------------------------------------------- routes

using ControlHandler = std::function<void(Application&, http::ReplyWriter&, http::Request&)>;

struct ControlRoute {
  std::string route;    // the path after "/api/v1/"
  std::string methods;  // the accepted method(s), as Allow names them
  std::string handler;  // the handler's name
  std::string action;   // the action of audioControl routes
  // The body limit the handler reads with; -1 when it reads no body, 0 when
  // it applies limits of its own.
  int64_t limit = -1;
  ControlHandler serve;
};

struct RefusedRoute {
  std::string route;
  std::string text;
};

// The route table, in a fixed order.
const std::vector<ControlRoute>& controlRoutes();
// Routes answered with the 501 refusal whatever the method.
const std::vector<RefusedRoute>& refusedRoutes();

inline constexpr std::string_view kIntercomRefusal =
    "intercom is ESP-only and is not supported on a PC agent";

}  // namespace bv
