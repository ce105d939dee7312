/*
 * Keeps the agent's settings and live state behind one shared mutex; readers copy values out under
 * a shared lock. The setters check ranges, save the configuration file under the exclusive lock
 * and undo the change if saving fails, apart from a standalone switch-off. The volume setters and
 * setActive then tell the playback listener with the lock still held, so those callbacks must not
 * call back into methods that take it. Opening the output device runs without the lock. Open
 * requests and readiness are handled by activation_, outside this mutex.
 */
#include "core/application.h"

#include "base/fs.h"
#include "base/kst.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "core/defaults.h"
#include "core/media_folders.h"

namespace bv {

namespace {

// Both ends are included. Taking int64_t lets callers test a value before it is narrowed to int.
bool inRange(int64_t v, int64_t lo, int64_t hi) {
  return v >= lo && v <= hi;
}

Error errDeviceNumberPending() {
  return Error::make("PC device number is pending; audio remains inactive");
}

}  // namespace

// ---------------------------------------------------------------- construction

Result<std::unique_ptr<Application>> newApplication(const std::string& configPath,
                                                    const std::string& version,
                                                    const Config& config, Clock& clock) {
  Config cfg = config;
  // A standalone agent starts inactive whatever the file says; setActive has to switch it on
  // again.
  if (cfg.standalone) cfg.active = false;
  // The data folder is settled first because the default media folder lies inside it.
  if (cfg.dataDir.empty()) cfg.dataDir = defaultDataDir(configPath);
  if (cfg.mediaDir.empty()) cfg.mediaDir = fs::joinPath(cfg.dataDir, "media");

  for (const std::string& dir :
       {cfg.dataDir, cfg.mediaDir, fs::joinPath(cfg.dataDir, "tracks"),
        fs::joinPath(cfg.mediaDir, media::kMusic), fs::joinPath(cfg.mediaDir, media::kChime),
        fs::joinPath(cfg.mediaDir, media::kWhiteNoise)}) {
    // The first failure ends construction; folders already made are left in place.
    if (Error err = fs::mkdirAll(dir)) {
      return wrap("create required folder " + quote(dir), err);
    }
  }

  std::unique_ptr<Application> app(new Application(clock));
  app->cfg_ = cfg;
  app->configPath_ = configPath;
  app->version_ = version;
  app->bootstrapStatus_ = kStatusWaitingForServer;
  app->builtinUpdate_ = builtinUpdateSource();
  // Reads cfg_ and builtinUpdate_, so both must be set by now. No lock is needed, as no other
  // thread can reach the object yet.
  app->updateStatus_ = app->updateSourceLocked().empty() ? "not_configured" : "configured";
  return {std::move(app), Error()};
}

Application::~Application() = default;

void Application::attachPlayback(SettingsListener* listener, PlayerStatusSource* players) {
  Config c;
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    listener_ = listener;
    players_ = players;
    // The calls below use this copy, so the listener runs without the lock and opening the device
    // does not hold up other threads.
    c = cfg_;
  }
  if (listener == nullptr) return;
  listener->volumesChanged(c.ttsVolume, c.musicVolume, c.duckVolume);
  listener->noiseVolumeChanged(NoiseLayer::kWN, c.wnVolume);
  listener->noiseVolumeChanged(NoiseLayer::kWN2, c.wn2Volume);
  bool active = c.active;
  // openOutput returns an Error, so true means failure. The agent then goes inactive in memory
  // only; the saved flag is not touched.
  if (active && listener->openOutput()) {
    std::unique_lock<std::shared_mutex> g(mu_);
    cfg_.active = active = false;
  }
  listener->activeChanged(active);
}

// ---------------------------------------------------------------- the run

std::pair<Context, CancelFunc> Application::beginRun(const Context& ctx) {
  auto run = withCancel(ctx);
  std::unique_lock<std::shared_mutex> g(mu_);
  shutdown_ = run.second;
  runContext_ = run.first;
  return run;
}

void Application::shutdown() {
  CancelFunc cancel;
  {
    std::shared_lock<std::shared_mutex> g(mu_);
    // Copied so that cancelling happens after the lock is released. Before beginRun it is empty
    // and nothing happens.
    cancel = shutdown_;
  }
  if (cancel) cancel();
}

// ---------------------------------------------------------------- settings

Error Application::setVolumes(int64_t tts, int64_t music, int64_t duck) {
  if (!inRange(tts, 0, 100) || !inRange(music, 0, 100) || !inRange(duck, 0, 255)) {
    return Error::make("tts_vol and mp3_vol must be 0..100; duck_vol must be 0..255");
  }
  // Held across the save, so two changes cannot interleave and leave the file different from cfg_.
  std::unique_lock<std::shared_mutex> g(mu_);
  Config old = cfg_;
  cfg_.ttsVolume = static_cast<int>(tts);
  cfg_.musicVolume = static_cast<int>(music);
  cfg_.duckVolume = static_cast<int>(duck);
  if (Error err = saveConfig(configPath_, cfg_)) {
    // Puts back all three volumes. The listener has not been told yet, so playback still matches
    // the file.
    cfg_ = old;
    return err;
  }
  if (listener_ != nullptr) listener_->volumesChanged(tts, music, duck);
  return Error();
}

Error Application::setWNVolume(NoiseLayer layer, int64_t level) {
  if (!inRange(level, 0, 100)) return Error::make("WhiteNoise volume must be 0..100");
  std::unique_lock<std::shared_mutex> g(mu_);
  // A reference into cfg_, valid to use only while the lock is held. Any layer other than kWN2
  // maps to the first volume.
  int& field = layer == NoiseLayer::kWN2 ? cfg_.wn2Volume : cfg_.wnVolume;
  int old = field;
  field = static_cast<int>(level);
  if (Error err = saveConfig(configPath_, cfg_)) {
    field = old;
    return err;
  }
  if (listener_ != nullptr) listener_->noiseVolumeChanged(layer, level);
  return Error();
}

Error Application::setActive(bool active) {
  // Reads cfg_ without locking, so call it only with mu_ held.
  auto pending = [this] { return cfg_.standalone && cfg_.deviceNumber.empty(); };
  if (active) {
    {
      std::shared_lock<std::shared_mutex> g(mu_);
      if (pending()) return errDeviceNumberPending();
    }
    // Opening the device can take a while: not under the lock, so that the
    // status and the other settings go on meanwhile.
    SettingsListener* listener = nullptr;
    {
      std::shared_lock<std::shared_mutex> g(mu_);
      listener = listener_;
    }
    if (listener != nullptr) {
      if (Error err = listener->openOutput()) return err;
    }
  }
  std::unique_lock<std::shared_mutex> g(mu_);
  // Checked again because the lock was free while the device was opening and the settings may have
  // changed.
  if (active && pending()) return errDeviceNumberPending();
  // Nothing is saved or announced when the state is unchanged, though switching on has opened the
  // output by then.
  if (cfg_.active == active) return Error();
  bool old = cfg_.active;
  cfg_.active = active;
  Error saveErr = saveConfig(configPath_, cfg_);
  // A failed save undoes the change except when a standalone agent is switched off. There the
  // agent goes silent anyway: active stays false, the listener is told, and the save error is
  // still returned. A stale active flag in the file does not matter, since newApplication clears
  // it for standalone agents.
  if (saveErr && (active || !cfg_.standalone)) {
    cfg_.active = old;
    return saveErr;
  }
  // The gate, and when switched off the pending background stop.
  if (listener_ != nullptr) listener_->activeChanged(active);
  if (active && cfg_.standalone) registered_ = true;
  // Also set when switching on. trayIdentity shows the active text while active, so this one
  // appears once the agent is off again.
  if (cfg_.standalone && registered_) bootstrapStatus_ = kStatusRegisteredInactive;
  return saveErr;
}

Error Application::updateWindow(int64_t start, int64_t end) {
  // Minutes of the day, 1439 being 23:59. Equal ends are refused because updateWindowContains
  // treats such a window as never open.
  if (!inRange(start, 0, 1439) || !inRange(end, 0, 1439) || start == end) {
    return Error::make("start_minute and end_minute must be distinct values from 0 to 1439");
  }
  std::unique_lock<std::shared_mutex> g(mu_);
  int oldStart = cfg_.startMinute, oldEnd = cfg_.endMinute;
  cfg_.startMinute = static_cast<int>(start);
  cfg_.endMinute = static_cast<int>(end);
  if (Error err = saveConfig(configPath_, cfg_)) {
    cfg_.startMinute = oldStart;
    cfg_.endMinute = oldEnd;
    return err;
  }
  return Error();
}

bool Application::isActive() {
  std::shared_lock<std::shared_mutex> g(mu_);
  return cfg_.active;
}

Error Application::requireActive() {
  // Describes this moment only; the state may change as soon as the lock inside isActive is
  // released.
  if (isActive()) return Error();
  return Error::make("PC agent inactive; playback requests are disabled");
}

// ---------------------------------------------------------------- state texts

void Application::setError(const Error& err) {
  std::unique_lock<std::shared_mutex> g(mu_);
  errText_ = err ? err.message() : "";
}

void Application::clearError(const std::string& text) {
  std::unique_lock<std::shared_mutex> g(mu_);
  // Clears only the text the caller knows about, so an error set by someone else in the meantime
  // stays visible.
  if (errText_ == text) errText_.clear();
}

void Application::setUpdateError(const Error& err) {
  std::unique_lock<std::shared_mutex> g(mu_);
  if (err) {
    updateErr_ = err.message();
    updateStatus_ = "error";
  } else {
    // The status word is left alone here; the caller moves it on from "error" with
    // setUpdateStatus.
    updateErr_.clear();
  }
}

void Application::setUpdateStatus(const std::string& word) {
  std::unique_lock<std::shared_mutex> g(mu_);
  updateStatus_ = word;
}

std::string Application::currentUpdateStatus() {
  std::shared_lock<std::shared_mutex> g(mu_);
  return updateStatus_;
}

UpdateSource Application::updateSource() {
  std::shared_lock<std::shared_mutex> g(mu_);
  return updateSourceLocked();
}

// A configured pair wins; half a pair counts as none, and the build's own
// source (if it carries one) is used instead.
UpdateSource Application::updateSourceLocked() {
  // The caller must hold mu_, shared or exclusive. It is not taken here because
  // setBuiltinUpdateSource already holds it, and the mutex is not recursive.
  if (!cfg_.updateManifestURL.empty() && !cfg_.updatePublicKey.empty())
    return {cfg_.updateManifestURL, cfg_.updatePublicKey};
  if (!builtinUpdate_.empty()) return builtinUpdate_;
  return {};
}

void Application::setBuiltinUpdateSource(UpdateSource source) {
  std::unique_lock<std::shared_mutex> g(mu_);
  builtinUpdate_ = std::move(source);
  // Computed after the new source is stored, and replaces whatever word was there, "error"
  // included.
  updateStatus_ = updateSourceLocked().empty() ? "not_configured" : "configured";
}

Context Application::runContext() {
  std::shared_lock<std::shared_mutex> g(mu_);
  return runContext_;
}

bool Application::runStarted() {
  std::shared_lock<std::shared_mutex> g(mu_);
  return static_cast<bool>(shutdown_);
}

std::string Application::bootstrapStatus() {
  std::shared_lock<std::shared_mutex> g(mu_);
  return bootstrapStatus_;
}

TrayIdentity Application::trayIdentity() {
  std::shared_lock<std::shared_mutex> g(mu_);
  TrayIdentity id;
  id.deviceNumber = cfg_.deviceNumber;
  id.deviceLabel = cfg_.deviceNumber.empty() ? kStatusWaitingForServer : cfg_.deviceNumber;
  // A standalone agent shows the active text or its enrolment progress. Otherwise the state is
  // fixed, and a missing number gets its own label in place of the waiting text.
  if (cfg_.standalone) {
    id.stateLabel = cfg_.active ? kStatusActive : bootstrapStatus_;
  } else {
    id.stateLabel = kStatusLegacyEnrolled;
    if (cfg_.deviceNumber.empty()) id.deviceLabel = kStatusLegacyNoNumber;
  }
  return id;
}

void Application::setBootstrapStatus(const std::string& text) {
  std::unique_lock<std::shared_mutex> g(mu_);
  bootstrapStatus_ = text;
}

Config Application::config() {
  std::shared_lock<std::shared_mutex> g(mu_);
  return cfg_;
}

// ---------------------------------------------------------------- open requests

void Application::requestActivation(ActivationKind kind) {
  activation_.request(kind);
}

PendingActivations Application::takeActivations() {
  return activation_.take();
}

Error Application::waitBootstrapReady(const Context& ctx, Duration limit) {
  switch (activation_.awaitReady(ctx, limit, clock_)) {
    case WaitResult::kEvent:
      return Error();
    case WaitResult::kCancelled:
      return ctx.err();
    case WaitResult::kTimeout:
      break;
  }
  std::string waitingFor;
  {
    std::shared_lock<std::shared_mutex> g(mu_);
    // Both texts are read under one lock. A current error explains the delay better than the
    // enrolment status, so it goes first.
    waitingFor = !errText_.empty() ? errText_ : bootstrapStatus_;
  }
  if (waitingFor.empty()) waitingFor = "서버 응답 대기 중";
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return Error::make("서버 연결 확인이 " + std::to_string(seconds) +
                     "초 안에 완료되지 않았습니다(" + waitingFor + ")");
}

void Application::queueStartupActivation(ActivationKind kind) {
  if (kind != ActivationKind::kNone) requestActivation(kind);
}

// ---------------------------------------------------------------- enrolment, connection

Error Application::recordEnrolment(const BootstrapResult& result) {
  std::unique_lock<std::shared_mutex> g(mu_);
  // The new record is saved before cfg_ changes, so a failed save needs no rollback: the old
  // number and registered_ stay, and only the status text shows the retry.
  Config next = cfg_;
  next.deviceNumber = result.deviceNumber;
  if (Error saveErr = saveConfig(configPath_, next)) {
    bootstrapStatus_ = kStatusSaveRetry;
    return wrap("save PC device number", saveErr);
  }
  cfg_ = next;
  registered_ = result.registered;
  bootstrapStatus_ = result.registered ? kStatusRegisteredWaiting : kStatusUnregistered;
  return Error();
}

void Application::markBootstrapReady() {
  activation_.markReady();
}

void Application::markConnected() {
  std::unique_lock<std::shared_mutex> g(mu_);
  connected_ = true;
  // A successful connection makes whatever error was showing out of date.
  errText_.clear();
}

void Application::markDisconnected() {
  std::unique_lock<std::shared_mutex> g(mu_);
  connected_ = false;
}

bool Application::isConnected() {
  std::shared_lock<std::shared_mutex> g(mu_);
  return connected_;
}

Result<std::string> Application::serverSocketURL() {
  std::string server;
  {
    std::shared_lock<std::shared_mutex> g(mu_);
    server = cfg_.serverURL;
  }
  auto [u, err] = parseUrl(server);
  if (err || u.host.empty() || u.scheme != "https") {
    return Error::make("server_url must be an HTTPS origin");
  }
  // A lone "/" counts as no path. Anything longer is refused rather than silently replaced by the
  // fixed path below.
  if (!u.path.empty() && u.path != "/") {
    return Error::make("server_url must be an origin, without a path");
  }
  u.scheme = "wss";
  u.path = "/api/v1/pc/agent";
  // A query in the configured address is dropped, not rejected.
  u.rawQuery.clear();
  u.forceQuery = false;
  return {u.toString(), Error()};
}

// ---------------------------------------------------------------- update window

bool updateWindowContains(int64_t start, int64_t end, TimePoint t) {
  // Settings loaded from a file did not pass through updateWindow, so the bounds are checked again
  // here.
  if (!inRange(start, 0, 1439) || !inRange(end, 0, 1439) || start == end) return false;
  std::tm k = kstTime(t);
  int64_t m = k.tm_hour * 60 + k.tm_min;
  // The start is included, the end is not: 120 to 300 is open from 02:00 and closed at 05:00.
  if (start < end) return start <= m && m < end;
  // The window runs past midnight: with 1380 to 60, minutes 1410 (23:30) and 30 (00:30) are
  // inside, 60 (01:00) is outside.
  return m >= start || m < end;
}

bool Application::updateWindowOpen(TimePoint t) {
  std::shared_lock<std::shared_mutex> g(mu_);
  return updateWindowContains(cfg_.startMinute, cfg_.endMinute, t);
}

}  // namespace bv
