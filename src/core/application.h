// The agent's central object: the configuration in force, the state texts
// that the status and the tray show, and the setting operations that the
// device API, the enrolment and the updater call. One per agent process; the
// workers that use it are started by the app's Run. The playback (which owns
// the engine) lies above it and hears of every setting it plays by through
// the SettingsListener it attaches.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/json.h"
#include "config/config.h"
#include "core/activation_state.h"
#include "core/defaults.h"
#include "core/settings_listener.h"
#include "core/status.h"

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

// Whether arming for an update installation needs the update window open.
enum class UpdateArming { kInWindow, kForced };

// Whether the update window [start, end) contains the time, in Korea time.
bool updateWindowContains(int64_t start, int64_t end, TimePoint t);

class Application {
 public:
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  ~Application();

  // ---- the run

  // Starts the run: a token derived from ctx whose cancellation (shutdown)
  // ends the run, kept so that the self-update can end it.
  std::pair<Context, CancelFunc> beginRun(const Context& ctx);
  // Cancels the run, when one has begun.
  void shutdown();
  // Whether the run has begun, and its token (an empty token before).
  bool runStarted();
  Context runContext();

  // ---- status and state texts

  AgentStatus status();

  void setError(const Error& err);
  // Empties the error text if it still reads `text`: a worker whose trouble
  // has passed takes back its own error, never a later one of another.
  void clearError(const std::string& text);
  void setUpdateError(const Error& err);
  void setUpdateStatus(const std::string& word);
  std::string currentUpdateStatus();
  std::string bootstrapStatus();
  // The configuration's device number and state, as one reading.
  TrayIdentity trayIdentity();
  void setBootstrapStatus(const std::string& text);

  // ---- settings (validate, change and save under the lock, then tell the playback)

  // Attaches the playback (nullptr detaches it) and brings it in line with
  // the configuration in force: the volumes, then, when active, the sound
  // output, whose failure switches the agent off in memory (the playback
  // records the error), then the active gate. Before any other use.
  void attachPlayback(SettingsListener* listener, PlayerStatusSource* players);

  Error setVolumes(int64_t tts, int64_t music, int64_t duck);
  Error setWNVolume(NoiseLayer layer, int64_t level);
  Error setActive(bool active);
  Error updateWindow(int64_t startMinute, int64_t endMinute);

  bool isActive();
  Error requireActive();

  // ---- enrolment and the broker connection

  // Saves the device number the server gave and whether the server reports
  // the PC registered ("save PC device number: %w" when the save fails).
  Error recordEnrolment(const BootstrapResult& result);
  // Enrolment has completed (or is not needed): releases the open requests
  // that wait for it, now and later.
  void markBootstrapReady();
  // The broker websocket came up (the last error is cleared) or went down.
  void markConnected();
  void markDisconnected();
  bool isConnected();
  Result<std::string> serverSocketURL();

  // ---- update window

  bool updateWindowOpen(TimePoint t);

  // ---- update source

  // The configured manifest URL and key when both are set, else the
  // built-in pair; empty when neither exists.
  UpdateSource updateSource();
  // Replaces the build's own source (tests; the status word follows).
  void setBuiltinUpdateSource(UpdateSource source);

  // ---- what the other subsystems read

  Config config();
  const std::string& configPath() const { return configPath_; }
  const std::string& version() const { return version_; }
  ActivationState& activation() { return activation_; }

  // ---- open requests

  // Queues an open request of the kind (the tray item, the pipe server);
  // never blocks.
  void requestActivation(ActivationKind kind);
  // The pending open requests, cleared.
  PendingActivations takeActivations();
  // Waits on the application's clock for the first of enrolment readiness
  // (no error), the end of ctx (its error) and the limit; at the limit the
  // error says what the agent was waiting for.
  Error waitBootstrapReady(const Context& ctx, Duration limit);
  // Queues the open request of the link the process was started with,
  // unless the kind is none.
  void queueStartupActivation(ActivationKind kind);
  // The clock that the settings, the status and the handlers read.
  Clock& clock() { return clock_; }

 private:
  friend Result<std::unique_ptr<Application>> newApplication(const std::string&, const std::string&,
                                                             const Config&, Clock&);
  explicit Application(Clock& clock) : clock_(clock) {}

  UpdateSource updateSourceLocked();

  mutable std::shared_mutex mu_;
  Config cfg_;
  std::string configPath_;
  std::string version_;
  // Guarded by mu_; set before the run.
  SettingsListener* listener_ = nullptr;
  PlayerStatusSource* players_ = nullptr;
  UpdateSource builtinUpdate_;
  std::string errText_;
  std::string updateErr_;
  std::string updateStatus_;
  bool connected_ = false;
  CancelFunc shutdown_;
  std::string bootstrapStatus_;
  bool registered_ = false;
  ActivationState activation_;
  Context runContext_;
  Clock& clock_;
};

// Builds the application: the configuration in force (a standalone agent
// starts inactive) and its folders. Only folder creation can fail. The clock
// is the one the playback, the status and the handlers read.
Result<std::unique_ptr<Application>> newApplication(const std::string& configPath,
                                                    const std::string& version, const Config& cfg,
                                                    Clock& clock = systemClock());

}  // namespace bv
