#include "api/control_api.h"

#include <algorithm>

#include "api/broadcast_api.h"
#include "api/instant_api.h"
#include "api/mp3_api.h"
#include "api/pc_api.h"
#include "api/reply.h"
#include "api/schedule_api.h"
#include "api/sd_api.h"
#include "base/strings.h"

namespace bv {

namespace {

constexpr Route kRoutes[] = {
    {"mp3/send", "POST", handleMP3Send},
    {"mp3/play-track", "POST", handleMP3Play},
    {"mp3/track", "DELETE", handleMP3Track},
    {"mp3/stop", "POST", handleAudioAction<"voice-stop">},
    {"mp3/pause", "POST", handleAudioAction<"voice-pause">},
    {"mp3/resume", "POST", handleAudioAction<"voice-resume">},
    {"mp3/status", "GET", handleMP3Status},
    {"mp3/volume", "POST", handleMP3Volume},
    {"mp3/instant", "GET, POST", handleMP3Instant},
    {"esp/mp3-tracks", "GET", handleMP3Tracks},
    {"esp/mp3-track-name", "POST", handleMP3TrackName},
    {"esp/audio-sched", "GET, POST", handleSchedule},
    {"esp/audio-sched/run", "POST", handleScheduleRun},
    {"esp/audio-sched/run-temp", "POST", handleScheduleRun},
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
    {"sd/stop", "POST", handleAudioAction<"music-stop">},
    {"sd/pause", "POST", handleAudioAction<"music-pause">},
    {"sd/next", "POST", handleAudioAction<"music-next">},
    {"sd/prev", "POST", handleAudioAction<"music-prev">},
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
  for (const auto& [key, values] : r.query()) {
    if (!isValidUtf8(key)) return false;
    for (const std::string& v : values) {
      if (!isValidUtf8(v)) return false;
    }
  }
  return true;
}

template <class Table>
auto findPath(const Table& table, std::string_view path) {
  return std::find_if(std::begin(table), std::end(table),
                      [path](const auto& row) { return row.path == path; });
}

}  // namespace

std::span<const Route> controlRoutes() {
  return kRoutes;
}

std::span<const RefusedRoute> refusedRoutes() {
  return kRefused;
}

void serveControl(Device& device, http::ReplyWriter& w, http::Request& r) {
  constexpr std::string_view kPrefix = "/api/v1/";
  if (!isUtf8Request(r)) {
    writeError(w, 400, "request path and query must be UTF-8 text");
    return;
  }
  if (!hasPrefix(r.path, kPrefix)) {
    writeError(w, 404, "route not found");
    return;
  }
  std::string_view path = std::string_view(r.path).substr(kPrefix.size());
  if (auto route = findPath(kRoutes, path); route != std::end(kRoutes)) {
    route->handler(device, w, r);
    return;
  }
  if (auto refused = findPath(kRefused, path); refused != std::end(kRefused)) {
    writeRefusal(w, refused->text);
    return;
  }
  if (hasPrefix(path, "intercom/")) {
    writeRefusal(w, kIntercomRefusal);
    return;
  }
  writeError(w, 404, "unsupported PC agent endpoint");
}

}  // namespace bv
