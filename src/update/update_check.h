// The update check: fetches the signed manifest, verifies it, downloads the
// offered executable beside the running one while hashing it, waits until
// installing is allowed (the nightly window for automatic checks, no voice
// playing, the engine armed) and hands over to the updater process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/workers.h"
#include "core/agent_run.h"
#include "core/settings.h"
#include "core/status_board.h"
#include "core/update_gate.h"
#include "playback/playback.h"
#include "remote/http_client.h"

namespace bv {

// The payload is at most this large.
inline constexpr uint64_t kMaxUpdatePayload = 209715200;

// What the agent hands to the updater it starts.
struct UpdateLaunch {
  std::string executable;  // the running executable, copied to run as the updater
  std::string payload;     // the verified download (executable + ".update")
  std::string target;      // the file to replace (the executable)
  int64_t parentPid = 0;   // the agent's process, which the updater waits for
  std::string configPath;  // handed on to the new executable as --config
  std::string sha256;      // the payload's verified SHA-256, lower-case hexadecimal
};

// The time of day (the update window, in Korea time) and the clock of waits
// and deadlines (monotonic); tests hand in one fake clock for both.
struct UpdateClocks {
  Clock& day;
  Clock& wait;
};

struct UpdateOptions {
  // Manifest and payload: each exchange, body included, within 30 s;
  // redirects followed only to https.
  HttpClient client{.rootsPem = "", .followRedirects = true, .timeout = std::chrono::seconds(30)};
  // The running executable (the download goes beside it).
  std::function<Result<std::string>()> executablePath;
  int64_t pid = 0;
  // Starts the updater (launchUpdateHelper).
  std::function<Error(const UpdateLaunch&)> launch;
  // nullptr: the agent's clock (the parts') for the time of day, the monotonic
  // clock for waits.
  Clock* dayClock = nullptr;
  Clock* waitClock = nullptr;
  Duration poll = std::chrono::seconds(1);
  uint64_t maxPayload = kMaxUpdatePayload;
};

// The options of the real agent: its own executable and process, the real
// updater.
UpdateOptions defaultUpdateOptions();

// Why pc/update-now did not start a check.
enum class UpdateNowAnswer { kAccepted, kNotConfigured, kInstalling, kNotStarted };

// What an update check acts on.
struct UpdaterParts {
  Settings& settings;   // the data folder and the configuration's path
  StatusBoard& status;  // the version, the update status word and error
  UpdateGate& gate;     // the update source and window
  AgentRun& run;        // a manual check's run; ended for the updater
  Playback& playback;   // voice idle, the arming and the music's hold
  Clock& clock;         // the time of day unless the options give one
};

class Updater {
 public:
  explicit Updater(UpdaterParts parts, UpdateOptions options = defaultUpdateOptions());
  // Cancels a running check and waits for the manual-check workers.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The automatic checks: one at once and one every 24 hours until ctx is
  // cancelled; returns at once when there is no update source.
  void updateLoop(const Context& ctx);
  // One check under the one-check rule, its outcome recorded in the
  // board's update status (nothing for a superseded check).
  Error runUpdateCheck(const Context& ctx, bool manual);
  // The check itself.
  Error checkUpdate(const Context& ctx, bool manual);
  // pc/update-now: starts a manual check on a worker of its own, tied to the
  // agent's run, unless refused.
  UpdateNowAnswer startManualCheck();
  // At the agent's start, before any check: takes what the last update left
  // (update_record.h). A version the updater rolled back is marked, and the
  // automatic checks skip it; a failure of the updater is recorded as the
  // update error. The mark goes once this agent is the version last handed
  // to the updater, or newer than the mark.
  void reviewLastUpdate();

 private:
  struct CheckRun;
  Error download(const Context& ctx, const std::string& url, const std::string& path,
                 const std::string& sha256);
  UpdateClocks clocks();

  UpdaterParts parts_;
  UpdateOptions opts_;
  std::mutex mu_;  // updateMu: guards run_ only
  std::shared_ptr<CheckRun> run_;
  WorkerGroup workers_;
};

// At the agent's start: removes a download that a check ended without
// handing over (the agent was stopped while it downloaded or waited) and a
// backup copy that an updater did not finish. Never an executable.
void removeUpdateLeftovers(const std::string& executable);

// Waits until the install may begin: the update window (automatic checks),
// no voice playing, and the playback armed. A poll of 0 or less is 1 second.
Error waitForUpdateInstallReady(const Context& ctx, UpdateGate& gate, Playback& playback,
                                UpdateClocks clocks, Duration poll, bool manual);
// Waits until the clock's time lies in the configured update window.
Error waitForUpdateWindow(const Context& ctx, UpdateGate& gate, UpdateClocks clocks, Duration poll);
// Waits until no voice plays; "voice remained active; update deferred" after
// 20 minutes of voice.
Error waitForVoiceIdle(const Context& ctx, Playback& playback, Clock& waitClock);

}  // namespace bv
