// The configuration in force and every change of it: the volumes, the
// active switch and the update window are validated, changed and saved under
// the settings lock, and only then told to the playback (the listener);
// a save that fails changes nothing. The enrolment's result (the device
// number, whether the server reports the PC registered, the enrolment status
// text) changes under the same lock. One per agent process.
//
// Lock order: an instant broadcast's decode lock -> this lock -> the
// engine's lock (through the listener) and the status board's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "core/settings_listener.h"

namespace bv {

// The server's answer to an enrolment request.
struct BootstrapResult {
  std::string agentID;       // agent_id
  std::string deviceNumber;  // device_number
  bool registered = false;   // registered
};

// What the tray names the PC by, in the English state texts.
struct TrayIdentity {
  std::string deviceLabel;   // the device number, or "waiting for server" / "legacy (no PC ...)"
  std::string stateLabel;    // "active", the enrolment status, or "legacy enrolled"
  std::string deviceNumber;  // the device number as configured, possibly empty
};

class Settings {
 public:
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  Config config();
  const std::string& configPath() const { return configPath_; }

  // Attaches the playback (nullptr detaches it) and brings it in line with
  // the configuration in force: the volumes, then, when active, the sound
  // output, whose failure switches the agent off in memory (the playback
  // records the error), then the active gate. Before any other use.
  void attachPlayback(SettingsListener* listener);

  // ---- the settings (validate, change and save under the lock, then tell the playback)

  Error setVolumes(int64_t tts, int64_t music, int64_t duck);
  Error setWNVolume(NoiseLayer layer, int64_t level);
  Error setActive(bool active);
  Error updateWindow(int64_t startMinute, int64_t endMinute);

  bool isActive();
  // "PC agent inactive; playback requests are disabled" unless active.
  Error requireActive();

  // ---- enrolment

  // Saves the device number the server gave and whether the server reports
  // the PC registered ("save PC device number: %w" when the save fails).
  Error recordEnrolment(const BootstrapResult& result);
  std::string bootstrapStatus();
  void setBootstrapStatus(const std::string& text);
  // The configuration's device number and state, as one reading.
  TrayIdentity trayIdentity();
  // The broker websocket's URL from the configured server origin.
  Result<std::string> serverSocketURL();

 private:
  friend Result<std::unique_ptr<Settings>> openSettings(const std::string&, const Config&);
  Settings() = default;

  mutable std::shared_mutex mu_;
  Config cfg_;
  std::string configPath_;
  // Guarded by mu_; set before the run.
  SettingsListener* listener_ = nullptr;
  std::string bootstrapStatus_;
  bool registered_ = false;
};

// The configuration in force (a standalone agent starts inactive, empty
// folders are filled in) and its folders, created. Only folder creation can
// fail ("create required folder %q: %w").
Result<std::unique_ptr<Settings>> openSettings(const std::string& configPath, const Config& cfg);

}  // namespace bv
