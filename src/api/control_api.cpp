/*
 * Decides which handler or refusal answers a device request. serveControl first turns away text
 * that is not UTF-8, then takes the route out of the path and looks it up in kRoutes through
 * matchRoute. When no row has the path, kRefused and the intercom prefix are tried before the
 * final 404. Both tables are constant, and the spans handed out by controlRoutes and refusedRoutes
 * view them directly.
 */
#include "api/control_api.h"

#include <optional>
#include <string>

#include "api/broadcast_api.h"
#include "api/instant_api.h"
#include "api/mp3_api.h"
#include "api/pc_api.h"
#include "api/reply.h"
#include "api/schedule_api.h"
#include "api/sd_api.h"
#include "base/strings.h"
#include "remote/api_path.h"

namespace bv {

namespace {

// Rows are compared by exact text, so one command with two spellings needs two rows, as
// sd/autoplay and sd/auto-play do. Rows of one path stand in the order Allow lists their methods:
// mp3/instant gives "GET, POST".
constexpr Route kRoutes[] = {
    {"mp3/send", "POST", handleMP3Send},
    {"mp3/play-track", "POST", handleMP3Play},
    {"mp3/track", "DELETE", handleMP3Track},
    {"mp3/stop", "POST", handleVoiceStop},
    {"mp3/pause", "POST", handleVoicePause},
    {"mp3/resume", "POST", handleVoiceResume},
    {"mp3/status", "GET", handleMP3Status},
    {"mp3/volume", "POST", handleMP3Volume},
    {"mp3/instant", "GET", handleMP3InstantGet},
    {"mp3/instant", "POST", handleMP3InstantPost},
    {"esp/mp3-tracks", "GET", handleMP3Tracks},
    {"esp/mp3-track-name", "POST", handleMP3TrackName},
    {"esp/audio-sched", "GET", handleScheduleGet},
    {"esp/audio-sched", "POST", handleSchedulePost},
    {"esp/audio-sched/run", "POST", handleScheduleRun},
    {"esp/audio-sched/run-temp", "POST", handleScheduleRunTemp},
    {"broadcast/stop", "POST", handleBroadcastStop},
    {"broadcast/stop-current", "POST", handleBroadcastCurrentStop},
    {"broadcast/emergency", "POST", handleBroadcastEmergency},
    {"broadcast/evacuation", "POST", handleBroadcastEvacuation},
    {"pc/status", "GET", handlePCStatus},
    {"pc/volume", "POST", handlePCVolume},
    {"pc/active", "POST", handleActive},
    {"pc/update-settings", "POST", handleWindow},
    {"pc/update-now", "POST", handleUpdateNow},
    {"sd/play", "POST", handleSDPlay},
    {"sd/stop", "POST", handleMusicStop},
    {"sd/pause", "POST", handleMusicPause},
    {"sd/next", "POST", handleMusicNext},
    {"sd/prev", "POST", handleMusicPrev},
    {"sd/seek", "POST", handleSDSeek},
    {"sd/files", "GET", handleSDFiles},
    {"sd/index", "GET", handleSDIndex},
    {"sd/status", "GET", handleSDStatus},
    {"sd/autoplay", "POST", handleSDAutoplay},
    {"sd/auto-play", "POST", handleSDAutoplay},
    {"sd/wn/volume", "POST", handleWnVolume},
    {"sd/wn2/play", "POST", handleWN2Play},
    {"sd/wn2/stop", "POST", handleWN2Stop},
    {"sd/wn2/status", "GET", handleWN2Status},
    {"sd/wn2/volume", "POST", handleWN2Volume},
};

constexpr std::string_view kWhiteNoiseRefusal =
    "WhiteNoise conversion/status requires ESP firmware and is unavailable on a PC agent";
constexpr std::string_view kRoutingRefusal =
    "PC output routing masks are not supported; configure Windows output device instead";
constexpr std::string_view kEntryRefusal =
    "entry announcement configuration and playback are ESP-only and are never executed by the "
    "PC agent";

// Looked at after kRoutes, so a path with rows in both tables would get its handler or a 405, not
// the refusal.
constexpr RefusedRoute kRefused[] = {
    {"sd/wn/status", kWhiteNoiseRefusal},  {"sd/wn/cancel", kWhiteNoiseRefusal},
    {"sd/wn/convert", kWhiteNoiseRefusal}, {"esp/audio-config", kRoutingRefusal},
    {"esp/entry-config", kEntryRefusal},   {"esp/entry-config/run", kEntryRefusal},
};

// Whether the decoded path and every query key and value are UTF-8 text. A
// name that is not could be turned into a file name only by guessing (on
// Windows it does not convert to UTF-16 at all), so no handler sees one.
bool isUtf8Request(const http::Request& r) {
  if (!isValidUtf8(r.path)) return false;
  // A key may carry several values, and each one is tested.
  for (const auto& [key, values] : r.query()) {
    if (!isValidUtf8(key)) return false;
    for (const std::string& v : values) {
      if (!isValidUtf8(v)) return false;
    }
  }
  return true;
}

// The handler of the route for the method; when the route has handlers but
// none for the method, the methods it takes, as Allow names them.
struct RouteMatch {
  // Null together with an empty allow means that no row has the path.
  DeviceHandler handler = nullptr;
  std::string allow;
};

// Walks the table once and gathers the methods of the path's rows on the way. POST on mp3/instant
// passes the GET row, then returns the handler with an empty allow; DELETE matches neither row and
// returns "GET, POST" with no handler.
RouteMatch matchRoute(std::string_view route, std::string_view method) {
  RouteMatch m;
  for (const Route& row : kRoutes) {
    if (row.path != route) continue;
    if (row.method == method) return {row.handler, ""};
    if (!m.allow.empty()) m.allow += ", ";
    m.allow += row.method;
  }
  return m;
}

// The pointer is into the constant table, so it stays valid; null means the route has no refusal.
const RefusedRoute* findRefusal(std::string_view route) {
  for (const RefusedRoute& row : kRefused) {
    if (row.path == route) return &row;
  }
  return nullptr;
}

}  // namespace

std::span<const Route> controlRoutes() {
  return kRoutes;
}

std::span<const RefusedRoute> refusedRoutes() {
  return kRefused;
}

void serveControl(Device& device, http::ReplyWriter& w, http::Request& r) {
  if (!isUtf8Request(r)) {
    writeError(w, 400, "request path and query must be UTF-8 text");
    return;
  }
  std::optional<std::string_view> route = apiRoute(r.path);
  if (!route) {
    writeError(w, 404, "route not found");
    return;
  }
  RouteMatch m = matchRoute(*route, r.method);
  // The handler writes the reply itself, so nothing may be written after it.
  if (m.handler != nullptr) {
    m.handler(device, w, r);
    return;
  }
  // Stands before the refusals: a path with handlers answers 405 for a wrong method.
  if (!m.allow.empty()) {
    methodNotAllowed(w, m.allow);
    return;
  }
  // A refused route answers whatever the method.
  if (const RefusedRoute* refused = findRefusal(*route)) {
    writeRefusal(w, refused->text);
    return;
  }
  // Takes in every route below intercom/, but the bare name without the slash goes on to the 404.
  if (hasPrefix(*route, "intercom/")) {
    writeRefusal(w, kIntercomRefusal);
    return;
  }
  writeError(w, 404, "unsupported PC agent endpoint");
}

}  // namespace bv
