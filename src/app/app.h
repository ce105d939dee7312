// The agent's central object: the configuration in force, the audio engine,
// the schedule holder, the status texts and the run's cancellation.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "base/context.h"
#include "base/json.h"
#include "config/config.h"
#include "desktop/activation.h"
#include "schedule/schedule.h"

namespace bv {

namespace http {
struct Request;
class ReplyWriter;
}  // namespace http
struct HttpClient;
struct DialerSettings;
struct BrokerMessage;
struct BrokerTiming;
struct MediaIndex;

// The status snapshot: sent to the server every five seconds, returned by
// pc/status and read by the tray.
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

// Whether the update window [start, end) contains the time, in Korea time.
bool updateWindowContains(int64_t start, int64_t end, TimePoint t);

class Application {
 public:
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  ~Application();

  // Blocks on the calling thread (the tray runs there) until the tray is quit
  // (no error) or ctx is cancelled (ctx's error).
  Error Run(const Context& ctx);

  AgentStatus status();

  Error setVolumes(int64_t tts, int64_t music, int64_t duck);
  // which = true selects the second white-noise volume.
  Error setWNVolume(bool which, int64_t level);
  Error setActive(bool active);
  Error updateWindow(int64_t startMinute, int64_t endMinute);

  void setError(const Error& err);
  void setUpdateError(const Error& err);
  void setUpdateStatus(const std::string& word);
  bool isActive();
  Error requireActive();

  bool updateWindowOpen(TimePoint t);
  bool armUpdateForInstall(TimePoint t, bool force);

  Result<std::string> serverSocketURL();
  void queueStartupActivation(ActivationKind kind);

  // Remote control channel (src/remote, src/app/bootstrap.cpp).
  void serveControl(http::ReplyWriter& w, http::Request& r);
  Error bootstrapOnce(const Context& ctx, const HttpClient& client);
  void markBootstrapReady();
  void connectLoop(const Context& ctx);
  void connectLoopWithClient(const Context& ctx, const HttpClient& client,
                             const DialerSettings& dialer, const BrokerTiming& timing);
  Error connectOnceWithDialer(const Context& ctx, const DialerSettings& dialer,
                              const BrokerTiming& timing);
  BrokerMessage dispatchBrokerRequest(const BrokerMessage& req);
  bool isConnected();

  // Read-only views for the other subsystems.
  Config config();
  const std::string& configPath() const { return configPath_; }
  AudioEngine& audio() { return *audio_; }
  ActivationState& activation() { return activation_; }
  std::string bootstrapStatus();

  // The media folder and its players (src/api/sd_api.cpp): the music
  // player's and the WN2 player's status objects, and the media index.
  json::Value sdStatus(const Config& cfg);
  json::Value wn2Status();
  Result<MediaIndex> scanFolders();

  // The clock that the settings, the status and the handlers read; tests
  // swap it.
  Clock& clock() { return *clock_; }
  void setClockForTesting(Clock* clock) { clock_ = clock; }

 private:
  friend Result<std::unique_ptr<Application>> newApplicationWithSink(const std::string&,
                                                                     const std::string&, AudioSink,
                                                                     const Config&);
  Application() = default;

  // The caller holds mu (write) or is the constructor.
  Error startAudioLocked();
  void cancelBackgroundStop();

  mutable std::shared_mutex mu;
  std::mutex backgroundTimerMu;
  Config cfg;
  std::string configPath_;
  std::string version;
  std::shared_ptr<AudioEngine> audio_;
  std::unique_ptr<ScheduleRunner> scheduler;
  std::string errText;
  std::string updateErr;
  std::string updateStatus_;
  std::mutex updateMu;
  bool connected = false;
  CancelFunc shutdown;
  std::string bootstrapStatus_;
  bool registered = false;
  AudioSink audioStart;
  bool audioReady = false;
  ActivationState activation_;
  WaitGroup workers;
  Context runContext;
  Clock* clock_ = &systemClock();
};

// Builds the application: folders, engine with the configured volumes (and
// output when active), schedule holder. Only folder creation can fail.
Result<std::unique_ptr<Application>> newApplicationWithSink(const std::string& configPath,
                                                            const std::string& version,
                                                            AudioSink sink, const Config& cfg);

}  // namespace bv
