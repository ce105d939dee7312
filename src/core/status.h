// The status snapshot and the fixed state texts: the snapshot is sent to the
// server every five seconds, returned by pc/status and read by the tray.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace bv {

struct AgentStatus {
  bool online = true;
  std::string version;
  bool music = false;
  bool voice = false;
  bool active = false;
  bool connected = false;
  std::string error;
  int64_t ttsVol = 0;
  int64_t mp3Vol = 0;
  int64_t duckVol = 0;
  std::string updateStatus;
  json::Value sdState;  // the media-folder status object
  json::Value wn2;      // the white-noise status object
  int64_t wnVolume = 0;
  int64_t wn2Volume = 0;

  // The JSON object, members in their fixed order.
  void write(json::Writer& w) const;
  std::string toJSON() const;
};

// Enrolment status texts.
inline constexpr const char* kStatusWaitingForServer = "waiting for server";
inline constexpr const char* kStatusBootstrapError = "bootstrap error; retrying";
inline constexpr const char* kStatusSaveRetry = "retrying: could not save PC device number";
inline constexpr const char* kStatusRegisteredWaiting = "registered; waiting for server activation";
inline constexpr const char* kStatusUnregistered = "unregistered; audio inactive";
inline constexpr const char* kStatusRegisteredInactive = "registered; audio inactive";

// The tray's labels for what the enrolment status does not tell.
inline constexpr const char* kStatusLegacyEnrolled = "legacy enrolled";
inline constexpr const char* kStatusLegacyNoNumber = "legacy (no PC device number)";
inline constexpr const char* kStatusActive = "active";

}  // namespace bv
