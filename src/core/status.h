// The status snapshot and the fixed state texts: the snapshot is sent to the
// server every five seconds, returned by pc/status and read by the tray.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "config/config.h"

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

// What the status reads of the players: music and voice playing, and the
// status objects of the music player (the configuration gives its volume)
// and of the WN2 player.
struct PlayerReport {
  bool music = false;
  bool voice = false;
  json::Value sdState;
  json::Value wn2;
};

// The playback's side of the status, which lies above this module: the
// composition root hands it to the status board.
class PlayerStatusSource {
 public:
  virtual ~PlayerStatusSource() = default;
  virtual PlayerReport playerReport(const Config& cfg) = 0;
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
