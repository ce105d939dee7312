/*
 * Sends a device-API request to its handler and holds the helpers for reading bodies, resolving
 * file names and writing replies. Application::serveControl takes the path after the prefix and
 * looks it up first in the route table, then among the refused routes; apart from the intercom
 * names, the rest gets 404. buildRoutes joins the table's rows to handler functions by name. The
 * JSON readers build on readSmallBody and the JSON replies on writeJSONText. serveControl itself
 * checks neither the method nor the body limit, so both are left to the handlers.
 */
#include "remote/control_api.h"

#include <map>

#include "api/mp3_api.h"
#include "api/pc_api.h"
#include "api/sd_api.h"
#include "app/app.h"
#include "base/fs.h"
#include "base/strings.h"

namespace bv {

// ---------------------------------------------------------------- requests

Result<std::string> readSmallBody(http::Request& r, size_t limit) {
  // Closes the body from its destructor, so the returns below need no close of their own. The
  // pointer is null for a request without a body, which gives an empty text.
  struct Closer {
    http::BodyReader* body;
    ~Closer() {
      if (body) body->close();
    }
  } closer{r.body.get()};
  std::string out;
  if (!r.body) return {out, Error()};
  char buf[16384];
  // One byte more than the limit tells a body that is too large.
  while (out.size() <= limit) {
    // With a limit of 16384 the first read asks for 16384 bytes and, once those are in, the next
    // for 1; if that byte comes, out holds 16385 and the body is refused. The loop condition keeps
    // want at 1 or more, so a count of 0 means the end of the body.
    size_t want = std::min(sizeof buf, limit + 1 - out.size());
    auto [n, err] = r.body->read(buf, want);
    if (err) return {{}, err};
    if (n == 0) break;
    out.append(buf, n);
  }
  if (out.size() > limit) return {{}, Error::make("request body too large")};
  return {std::move(out), Error()};
}

Result<json::Value> readJSON(http::Request& r, size_t limit) {
  auto [body, err] = readSmallBody(r, limit);
  if (err) return {{}, err};
  return json::parseFirst(body, json::ParseOptions{true});
}

Result<json::Value> readJSONRecord(http::Request& r, size_t limit, std::string_view record) {
  auto [v, err] = readJSON(r, limit);
  if (err) return {{}, err};
  // A body of null counts as a record without members here, while stringBody refuses it.
  if (v.isNull()) return {json::Value::object(), Error()};
  if (!v.isObject()) {
    return {{},
            Error::make(std::string("json: cannot unmarshal ") + json::typeName(v) +
                        " into Go value of type main." + std::string(record))};
  }
  return {std::move(v), Error()};
}

Result<json::Object> stringBody(http::Request& r, size_t limit) {
  auto [v, err] = readJSON(r, limit);
  if (err) return {{}, err};
  if (v.isNull()) return {{}, Error::make("JSON object required")};
  if (!v.isObject()) {
    return {{},
            Error::make(std::string("json: cannot unmarshal ") + json::typeName(v) +
                        " into Go value of type map[string]interface {}")};
  }
  return {v.asObject(), Error()};
}

int64_t intQuery(const http::Request& r, std::string_view key, int64_t def) {
  std::string v = r.queryValue(key);
  if (v.empty()) return def;
  // Wrapped as a JSON string, so that the query follows the same rules as a number sent as text in
  // a JSON body.
  json::Value text = json::Value::string(v);
  return json::intNumber(&text, def);
}

namespace {

// Lexical cleaning of a '/'-separated path: repeated separators collapse,
// "." elements go, ".." removes the element before it; a rooted path cannot
// climb above its root.
std::string cleanSlashPath(std::string_view p) {
  // For example "/a/./b//../c" gives "/a/c", "a/../../b" gives "../b" and "/../x" gives "/x"; a
  // relative path with nothing left gives ".".
  bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." that was kept is not a directory to step out of: "../.." must stay two steps up and
      // not cancel itself. In a rooted path the surplus one is dropped.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

bool isDriveLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// Works in two stages: the name is refused or cleaned as text, then the joined path is made
// absolute and compared with root. Callers must test for the empty result before they use it as a
// path.
std::string safeJoin(const std::string& root, const std::string& name) {
  std::string n = name;
  // Done first, so that "..\x" and "\\server" meet the same tests below as "../x" and "//server".
  for (char& c : n) {
    if (c == '\\') c = '/';
  }
  n = trimSpace(n);
  // A zero byte would end the name early for functions that take C strings, and they would see
  // another path than the one checked.
  if (n.empty() || n.find('\0') != std::string::npos) return {};
  // A drive ("C:/x", and the drive-relative "C:x" alike) or a UNC name
  // ("//server/share") is never inside root, on either platform.
  if (n.size() >= 2 && isDriveLetter(n[0]) && n[1] == ':') return {};
  if (hasPrefix(n, "//")) return {};

  std::string clean = cleanSlashPath(n);
  // Cleaning leaves climbing steps only at the front, where these tests find them. "a/.." has
  // become "." and is refused, while a file named "..x" passes.
  if (clean == "." || clean == ".." || hasPrefix(clean, "../")) return {};
  // A single leading slash stands for root: "/a/b" means a/b inside it, and "/" alone leaves rel
  // empty and gives root itself.
  std::string rel = clean[0] == '/' ? clean.substr(1) : clean;

  auto [absRoot, rootErr] = fs::absolutePath(root);
  if (rootErr || absRoot.empty()) return {};
  auto [absJoined, joinErr] = fs::absolutePath(rel.empty() ? root : fs::joinPath(root, rel));
  if (joinErr) return {};
  if (absJoined == absRoot) return absJoined;
  // A root such as "/" already ends in its separator; at is the index of the separator after root
  // in both cases. With root "/srv/a" it is 6: "/srv/a/x" has a slash there, while "/srv/ab/x" has
  // a "b" and is refused, though it begins with the same text.
  bool rootHasSep = absRoot.back() == '/' || absRoot.back() == '\\';
  size_t at = rootHasSep ? absRoot.size() - 1 : absRoot.size();
  if (absJoined.size() <= at + 1 || absJoined.compare(0, at, absRoot, 0, at) != 0 ||
      (absJoined[at] != '/' && absJoined[at] != '\\')) {
    return {};
  }
  return absJoined;
}

// ---------------------------------------------------------------- replies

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

void writeError(http::ReplyWriter& w, int status, std::string_view message) {
  http::Headers& h = w.header();
  // A length set earlier belonged to another body and would not fit this message.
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

bool requireMethod(http::ReplyWriter& w, const http::Request& r, std::string_view method) {
  // The comparison is exact, so the method must come in capitals, as dispatchBrokerRequest makes
  // it. After false the reply is complete and the caller should only return.
  if (r.method == method) return true;
  methodNotAllowed(w, method);
  return false;
}

namespace {

// Serves a route whose handler is not part of this build yet: the method
// is checked as the handler will check it, then the request is turned away.
ControlHandler pending(std::string methods) {
  return [methods](Application&, http::ReplyWriter& w, http::Request& r) {
    // A comma marks a row with several methods. The branch for it knows only GET and POST, so a
    // row with another combination needs a change here too.
    if (methods.find(',') == std::string::npos) {
      if (!requireMethod(w, r, methods)) return;
    } else if (r.method != "GET" && r.method != "POST") {
      methodNotAllowed(w, methods);
      return;
    }
    writeError(w, 503, "not available yet on this PC agent");
  };
}

std::vector<ControlRoute> buildRoutes() {
  // The limits are only recorded in the routes; neither this function nor serveControl applies
  // them to a request.
  constexpr int64_t kNone = -1, kOwn = 0, kSmall = kSmallBodyLimit, kLarge = kMaxRequestBody;
  struct Row {
    const char* route;
    const char* methods;
    const char* handler;
    const char* action;
    int64_t limit;
  };
  const Row rows[] = {
      {"mp3/send", "POST", "handleMP3Send", "", kOwn},
      {"mp3/play-track", "POST", "handleMP3Play", "", kSmall},
      {"mp3/track", "DELETE", "handleMP3Track", "", kNone},
      {"mp3/stop", "POST", "audioControl", "voice-stop", kSmall},
      {"mp3/pause", "POST", "audioControl", "voice-pause", kSmall},
      {"mp3/resume", "POST", "audioControl", "voice-resume", kSmall},
      {"mp3/status", "GET", "handleMP3Status", "", kNone},
      {"mp3/volume", "POST", "handleMP3Volume", "", kSmall},
      {"mp3/instant", "GET, POST", "handleMP3Instant", "", kLarge},
      {"esp/mp3-tracks", "GET", "handleMP3Tracks", "", kNone},
      {"esp/mp3-track-name", "POST", "handleMP3TrackName", "", kSmall},
      {"esp/audio-sched", "GET, POST", "handleSchedule", "", kLarge},
      {"esp/audio-sched/run", "POST", "handleScheduleRun", "", kLarge},
      {"esp/audio-sched/run-temp", "POST", "handleScheduleRun", "", kLarge},
      {"pc/status", "GET", "handlePCStatus", "", kNone},
      {"pc/volume", "POST", "handlePCVolume", "", kSmall},
      {"pc/active", "POST", "handleActive", "", kSmall},
      {"pc/update-settings", "POST", "handleWindow", "", kSmall},
      {"pc/update-now", "POST", "handleUpdateNow", "", kNone},
      {"sd/play", "POST", "handleSDPlay", "", kSmall},
      {"sd/stop", "POST", "audioControl", "music-stop", kSmall},
      {"sd/pause", "POST", "audioControl", "music-pause", kSmall},
      {"sd/next", "POST", "audioControl", "music-next", kSmall},
      {"sd/prev", "POST", "audioControl", "music-prev", kSmall},
      {"sd/seek", "POST", "handleSDSeek", "", kSmall},
      {"sd/files", "GET", "handleSDFiles", "", kNone},
      {"sd/index", "GET", "handleSDIndex", "", kNone},
      {"sd/status", "GET", "handleSDStatus", "", kNone},
      {"sd/autoplay", "POST", "handleSDAutoplay", "", kSmall},
      {"sd/auto-play", "POST", "handleSDAutoplay", "", kSmall},
      {"sd/wn/volume", "POST", "handleWnVolume", "", kSmall},
      {"sd/wn2/play", "POST", "handleWN2Play", "", kSmall},
      {"sd/wn2/stop", "POST", "handleWN2Stop", "", kSmall},
      {"sd/wn2/status", "GET", "handleWN2Status", "", kNone},
      {"sd/wn2/volume", "POST", "handleWN2Volume", "", kSmall},
      {"broadcast/stop", "POST", "handleBroadcastStop", "", kLarge},
      {"broadcast/stop-current", "POST", "handleBroadcastCurrentStop", "", kLarge},
      {"broadcast/emergency", "POST", "handleBroadcastEmergency", "", kSmall},
      {"broadcast/evacuation", "POST", "handleBroadcastEvacuation", "", kLarge},
  };
  // Keyed by the text in the handler column. A name missing or spelled differently here still
  // compiles, and its route then answers 503 through pending.
  const std::map<std::string, ControlHandler> served = {
      {"handleMP3Send", handleMP3Send},
      {"handleMP3Play", handleMP3Play},
      {"handleMP3Track", handleMP3Track},
      {"handleMP3Status", handleMP3Status},
      {"handleMP3Volume", handleMP3Volume},
      {"handleMP3Tracks", handleMP3Tracks},
      {"handleMP3TrackName", handleMP3TrackName},
      {"handlePCStatus", handlePCStatus},
      {"handlePCVolume", handlePCVolume},
      {"handleActive", handleActive},
      {"handleWindow", handleWindow},
      {"handleSDPlay", handleSDPlay},
      {"handleSDSeek", handleSDSeek},
      {"handleSDFiles", handleSDFiles},
      {"handleSDIndex", handleSDIndex},
      {"handleSDStatus", handleSDStatus},
      {"handleSDAutoplay", handleSDAutoplay},
      {"handleWnVolume", handleWnVolume},
      {"handleWN2Play", handleWN2Play},
      {"handleWN2Stop", handleWN2Stop},
      {"handleWN2Status", handleWN2Status},
      {"handleWN2Volume", handleWN2Volume},
  };
  std::vector<ControlRoute> routes;
  for (const Row& row : rows) {
    ControlHandler serve;
    // These routes share one function and differ in the action bound here: "sd/pause" calls it
    // with "music-pause".
    if (std::string_view(row.handler) == "audioControl") {
      serve = [action = std::string(row.action)](Application& app, http::ReplyWriter& w,
                                                 http::Request& r) {
        audioControl(app, w, r, action);
      };
    } else if (auto it = served.find(row.handler); it != served.end()) {
      serve = it->second;
    } else {
      serve = pending(row.methods);
    }
    routes.push_back(
        ControlRoute{row.route, row.methods, row.handler, row.action, row.limit, std::move(serve)});
  }
  return routes;
}

}  // namespace

const std::vector<ControlRoute>& controlRoutes() {
  // Built on the first call and not changed afterwards. serveControl's index keeps pointers to the
  // elements, which a vector that grew later would invalidate.
  static const std::vector<ControlRoute> routes = buildRoutes();
  return routes;
}

const std::vector<RefusedRoute>& refusedRoutes() {
  static const std::vector<RefusedRoute> refused = [] {
    const std::string wn =
        "WhiteNoise conversion/status requires ESP firmware and is unavailable on a PC agent";
    const std::string routing =
        "PC output routing masks are not supported; configure Windows output device instead";
    const std::string entry =
        "entry announcement configuration and playback are ESP-only and are never executed by "
        "the PC agent";
    return std::vector<RefusedRoute>{
        {"sd/wn/status", wn},          {"sd/wn/cancel", wn},        {"sd/wn/convert", wn},
        {"esp/audio-config", routing}, {"esp/entry-config", entry}, {"esp/entry-config/run", entry},
    };
  }();
  return refused;
}

void Application::serveControl(http::ReplyWriter& w, http::Request& r) {
  // The transparent std::less<> lets find take the string_view of the route without making a
  // string for each request.
  static const auto index = [] {
    std::map<std::string, const ControlRoute*, std::less<>> m;
    for (const ControlRoute& route : controlRoutes()) m[route.route] = &route;
    return m;
  }();
  static const auto refusals = [] {
    std::map<std::string, const RefusedRoute*, std::less<>> m;
    for (const RefusedRoute& route : refusedRoutes()) m[route.route] = &route;
    return m;
  }();

  constexpr std::string_view kPrefix = "/api/v1/";
  if (!hasPrefix(r.path, kPrefix)) {
    writeError(w, 404, "route not found");
    return;
  }
  // "/api/v1/sd/play" leaves "sd/play". The lookups are exact, so a trailing slash or another
  // letter case finds no entry.
  std::string_view route = std::string_view(r.path).substr(kPrefix.size());
  if (auto it = index.find(route); it != index.end()) {
    it->second->serve(*this, w, r);
    return;
  }
  if (auto it = refusals.find(route); it != refusals.end()) {
    writeRefusal(w, it->second->text);
    return;
  }
  // Names below "intercom/" share one refusal; "intercom" without the slash falls through to the
  // 404.
  if (hasPrefix(route, "intercom/")) {
    writeRefusal(w, kIntercomRefusal);
    return;
  }
  writeError(w, 404, "unsupported PC agent endpoint");
}

}  // namespace bv
