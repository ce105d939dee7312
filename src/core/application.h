// The agent's central object: the configuration in force, the audio engine,
// the state texts that the status and the tray show, and the setting
// operations that the device API, the enrolment and the updater call. One
// per agent process; the workers that use it are started by the app's Run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "audio/audio.h"
#include "base/context.h"
#include "base/json.h"
#include "base/workers.h"
#include "config/config.h"
#include "core/activation_state.h"
#include "core/defaults.h"
#include "core/status.h"

namespace bv {

// The two white-noise volumes of the configuration.
enum class NoiseLayer {
  kWN,   // wn_volume: music played from the white-noise folder
  kWN2,  // wn2_volume: the WN2 player
};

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
  // The music player's and the WN2 player's status objects.
  json::Value sdStatus(const Config& cfg);
  json::Value wn2Status();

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

  // ---- settings (validate, change and save under the lock, then tell the engine)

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
  bool armUpdateForInstall(TimePoint t, UpdateArming arming);

  // ---- update source

  // The configured manifest URL and key when both are set, else the
  // built-in pair; empty when neither exists.
  UpdateSource updateSource();
  // Replaces the build's own source (tests; the status word follows).
  void setBuiltinUpdateSource(UpdateSource source);

  // ---- the after-play background's stop timer and the playback workers

  // Arms the one background stop timer (disarming a pending one) to stop
  // music and white noise at stop, if generation is still the play
  // generation then. A stop time not in the future arms nothing.
  void scheduleBackgroundStop(uint64_t generation, TimePoint stop);
  // Disarms the pending background stop timer, if any.
  void cancelBackgroundStop();
  bool backgroundStopPending();
  // Runs fn on a worker thread of its own (the steps after a block's last
  // clip); the workers end before the application does.
  void startWorker(std::string what, std::function<void()> fn);

  // ---- what the other subsystems read

  Config config();
  const std::string& configPath() const { return configPath_; }
  const std::string& version() const { return version_; }
  AudioEngine& audio() { return *audio_; }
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
  friend Result<std::unique_ptr<Application>> newApplicationWithSink(const std::string&,
                                                                     const std::string&, AudioSink,
                                                                     const Config&, Clock&);
  explicit Application(Clock& clock) : clock_(clock) {}

  // Starts the sound output once. Never called with mu_ held: opening the
  // device may take a while (audioStartMu_ is taken before mu_).
  Error startAudio();
  UpdateSource updateSourceLocked();

  mutable std::shared_mutex mu_;
  // The pending background stop timer: the clock's timer id and the arming
  // it belongs to. Guarded by backgroundTimerMu_, which is never held while
  // an engine operation or a timer cancellation runs.
  std::mutex backgroundTimerMu_;
  struct BackgroundTimer {
    uint64_t timerId = 0;
    uint64_t arming = 0;
  };
  std::optional<BackgroundTimer> backgroundTimer_;
  uint64_t backgroundArmings_ = 0;
  Config cfg_;
  std::string configPath_;
  std::string version_;
  std::shared_ptr<AudioEngine> audio_;
  UpdateSource builtinUpdate_;
  std::string errText_;
  std::string updateErr_;
  std::string updateStatus_;
  bool connected_ = false;
  CancelFunc shutdown_;
  std::string bootstrapStatus_;
  bool registered_ = false;
  AudioSink audioStart_;
  std::mutex audioStartMu_;
  bool audioReady_ = false;  // guarded by audioStartMu_
  ActivationState activation_;
  Context runContext_;
  Clock& clock_;
  // Last: its workers use everything above and end first.
  WorkerGroup workers_;
};

// Builds the application: folders, engine with the configured volumes (and
// output when active). Only folder creation can fail. The clock is the one
// the engine, the status and the handlers read.
Result<std::unique_ptr<Application>> newApplicationWithSink(const std::string& configPath,
                                                            const std::string& version,
                                                            AudioSink sink, const Config& cfg,
                                                            Clock& clock = systemClock());

}  // namespace bv
