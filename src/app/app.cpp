/*
 * Builds the agent's central object, runs its worker threads around the tray, and keeps the
 * configuration together with the status texts shown to the server and the tray. One shared mutex,
 * mu, guards the configuration, the error texts and the enrolment state: readers copy what they
 * need under a shared lock, while setters hold it exclusively. A settings change follows one path:
 * check the range, change the configuration in memory, save it to disk, then tell the audio
 * engine. Construction has to finish before Run, which blocks until the tray ends and then stops
 * the workers in a set order.
 */
#include "app/app.h"

#include <chrono>

#include "audio/sleep.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "desktop/tray.h"
#include "schedule/kst.h"
#include "update/update_source.h"

namespace bv {

namespace {

bool inRange(int64_t v, int64_t lo, int64_t hi) {
  return v >= lo && v <= hi;
}

}  // namespace

// ---------------------------------------------------------------- status

void AgentStatus::write(json::Writer& w) const {
  // The media-folder state goes out twice, nested in "sd" and flat as "sd_state", and the
  // white-noise state likewise as "wn2" and "wn2_state". A change to either value has to reach
  // both members.
  json::Object sd;
  sd["present"] = json::Value::boolean(true);
  sd["state"] = sdState;
  w.beginObject();
  w.key("online").boolean(online);
  w.key("version").string(version);
  w.key("music").boolean(music);
  w.key("voice").boolean(voice);
  w.key("active").boolean(active);
  w.key("connected").boolean(connected);
  w.key("error").string(error);
  w.key("tts_vol").integer(ttsVol);
  w.key("mp3_vol").integer(mp3Vol);
  w.key("duck_vol").integer(duckVol);
  w.key("update_status").string(updateStatus);
  w.key("sd").value(json::Value::object(std::move(sd)));
  w.key("wn2").value(wn2);
  w.key("sd_present").boolean(true);
  w.key("sd_state").value(sdState);
  w.key("wn2_state").value(wn2);
  w.key("wn_volume").integer(wnVolume);
  w.key("wn2_volume").integer(wn2Volume);
  w.endObject();
}

std::string AgentStatus::toJSON() const {
  json::Writer w;
  write(w);
  return w.take();
}

// ---------------------------------------------------------------- construction

Result<std::unique_ptr<Application>> newApplicationWithSink(const std::string& configPath,
                                                            const std::string& version,
                                                            AudioSink sink, const Config& config) {
  Config cfg = config;
  // A standalone agent starts inactive whatever its configuration says; a later setActive(true)
  // turns it on.
  if (cfg.standalone) cfg.active = false;
  // The order matters: the media folder's default is derived from the data folder, which may
  // itself have just been filled in.
  if (cfg.dataDir.empty()) cfg.dataDir = defaultDataDir(configPath);
  if (cfg.mediaDir.empty()) cfg.mediaDir = fs::joinPath(cfg.dataDir, "media");

  for (const std::string& dir :
       {cfg.dataDir, cfg.mediaDir, fs::joinPath(cfg.dataDir, "tracks"),
        fs::joinPath(cfg.mediaDir, "Music"), fs::joinPath(cfg.mediaDir, "Chime"),
        fs::joinPath(cfg.mediaDir, "WhiteNoise")}) {
    if (Error err = fs::mkdirAll(dir)) {
      return {nullptr, wrap("create required folder " + quote(dir), err)};
    }
  }

  std::unique_ptr<Application> app(new Application());
  app->audio_ = newAudioEngineWithSink();
  app->cfg = cfg;
  app->configPath_ = configPath;
  app->version = version;
  app->audioStart = std::move(sink);
  app->bootstrapStatus_ = kStatusWaitingForServer;
  bool updateConfigured = (!cfg.updateManifestURL.empty() && !cfg.updatePublicKey.empty()) ||
                          !kDefaultUpdatePublicKey.empty();
  app->updateStatus_ = updateConfigured ? "configured" : "not_configured";

  app->audio_->SetVolumes(cfg.ttsVolume, cfg.musicVolume, cfg.duckVolume);
  app->audio_->SetWNVolumes(cfg.wnVolume, cfg.wn2Volume);
  // No lock is needed yet, since no other thread can know the object. A failed output start does
  // not fail the build: the agent comes up inactive, in memory only, with the error in its status.
  if (app->cfg.active) {
    if (Error err = app->startAudioLocked()) {
      app->cfg.active = false;
      app->setError(err);
    }
  }
  app->audio_->SetEnabled(app->cfg.active);

  // The runner keeps a raw pointer to the application. It stays valid when the unique_ptr is
  // returned, because moving that does not move the object.
  app->scheduler = std::make_unique<ScheduleRunner>(app.get(), defaultScheduleDocument());
  if (Error err = app->scheduler->load()) app->setError(wrap("schedule load", err));
  return {std::move(app), Error()};
}

Application::~Application() = default;

// ---------------------------------------------------------------- run

Error Application::Run(const Context& ctx) {
  auto [runCtx, cancel] = withCancel(ctx);
  {
    std::unique_lock<std::shared_mutex> g(mu);
    shutdown = cancel;
    runContext = runCtx;
  }
  if (Error err = inhibitSleep()) setError(err);

  std::vector<std::thread> others;
  others.emplace_back([this, c = runCtx] { scheduler->Run(c); });
  others.emplace_back([this, c = runCtx] { connectLoop(c); });
  // Counted before the thread starts, so that the wait at shutdown cannot find a zero count and
  // pass too early.
  workers.add(1);
  std::thread activationThread([this, c = runCtx] {
    activationWorker(activation_, c);
    workers.done();
  });
  others.emplace_back([this, c = runCtx] {
    // A pipe that fails ends only this worker; the error is logged and shown in the status while
    // the run goes on.
    if (Error err = serveActivationPipe(activation_, c)) {
      logLine(err.message());
      setError(errorw("PC 열기 요청 수신 채널 오류(웹사이트에서 PC 열기 불가): %w", err));
    }
  });

  runTray(*this, runCtx, cancel);

  // Read from the caller's context before the shutdown begins. Cancelling the derived run context
  // does not touch it, so quitting the tray yields no error, and a cancellation that arrives
  // during the shutdown is not reported.
  Error result = ctx.err();
  allowSleep();
  cancel();
  // The activation worker has to finish before the audio output is closed.
  workers.wait();
  activationThread.join();
  if (Error err = audio_->Close()) logLine("audio output close: " + err.message());
  // The other workers end on their own once the run is cancelled; they use
  // this object, so it waits for them before it can go.
  for (auto& t : others) t.join();
  return result;
}

// ---------------------------------------------------------------- status

AgentStatus Application::status() {
  AgentStatus s;
  Config c;
  {
    std::shared_lock<std::shared_mutex> g(mu);
    // The settings are copied so that the lock is released before the media and engine queries
    // below, which work from one consistent configuration.
    c = cfg;
    s.connected = connected;
    // An update error shows only while there is no general error to report.
    s.error = errText.empty() ? updateErr : errText;
    s.updateStatus = updateStatus_;
  }
  s.version = version;
  s.active = c.active;
  s.ttsVol = c.ttsVolume;
  s.mp3Vol = c.musicVolume;
  s.duckVol = c.duckVolume;
  s.wnVolume = c.wnVolume;
  s.wn2Volume = c.wn2Volume;
  s.sdState = sdStatus(c);
  s.wn2 = wn2Status();
  s.music = audio_->MusicPlaying();
  s.voice = audio_->VoicePlaying();
  return s;
}

// ---------------------------------------------------------------- settings

Error Application::setVolumes(int64_t tts, int64_t music, int64_t duck) {
  // Checked before the casts to int, which could turn a huge 64-bit value into one that looks
  // valid. A duck of 255 passes, a tts of 101 does not.
  if (!inRange(tts, 0, 100) || !inRange(music, 0, 100) || !inRange(duck, 0, 255)) {
    return Error::make("tts_vol and mp3_vol must be 0..100; duck_vol must be 0..255");
  }
  // Held across the save, so that two changes cannot interleave and leave the file different from
  // memory. When the save fails, the old values return and the engine is never told.
  std::unique_lock<std::shared_mutex> g(mu);
  Config old = cfg;
  cfg.ttsVolume = static_cast<int>(tts);
  cfg.musicVolume = static_cast<int>(music);
  cfg.duckVolume = static_cast<int>(duck);
  if (Error err = saveConfig(configPath_, cfg)) {
    cfg = old;
    return err;
  }
  audio_->SetVolumes(tts, music, duck);
  return Error();
}

Error Application::setWNVolume(bool which, int64_t level) {
  if (!inRange(level, 0, 100)) return Error::make("WhiteNoise volume must be 0..100");
  std::unique_lock<std::shared_mutex> g(mu);
  // A reference to the chosen member, so the change and its rollback below act on the same field.
  int& field = which ? cfg.wn2Volume : cfg.wnVolume;
  int old = field;
  field = static_cast<int>(level);
  if (Error err = saveConfig(configPath_, cfg)) {
    field = old;
    return err;
  }
  if (which) {
    audio_->SetWN2Volume(level);
  } else {
    audio_->SetWNVolume(level);
  }
  return Error();
}

Error Application::setActive(bool active) {
  std::unique_lock<std::shared_mutex> g(mu);
  if (active && cfg.standalone && cfg.deviceNumber.empty()) {
    return Error::make("PC device number is pending; audio remains inactive");
  }
  // The output starts before anything is changed, so a failure leaves the agent as it was. This
  // also runs when the agent is already active, which gives an output that failed earlier another
  // try.
  if (active) {
    if (Error err = startAudioLocked()) return err;
  }
  if (cfg.active == active) return Error();
  bool old = cfg.active;
  cfg.active = active;
  Error saveErr = saveConfig(configPath_, cfg);
  // A failed save undoes the change except when a standalone agent is being turned off. Then
  // active stays false, the engine is still disabled, and the save error is returned at the end.
  if (saveErr && (active || !cfg.standalone)) {
    cfg.active = old;
    return saveErr;
  }
  audio_->SetEnabled(active);
  if (active && cfg.standalone) registered = true;
  if (cfg.standalone && registered) bootstrapStatus_ = kStatusRegisteredInactive;
  if (!active) cancelBackgroundStop();
  return saveErr;
}

void Application::cancelBackgroundStop() {
  std::lock_guard<std::mutex> g(backgroundTimerMu);
}

Error Application::updateWindow(int64_t start, int64_t end) {
  // Minutes of the day, so 1439 is 23:59. A start later than the end is accepted and means a
  // window across midnight.
  if (!inRange(start, 0, 1439) || !inRange(end, 0, 1439) || start == end) {
    return Error::make("start_minute and end_minute must be distinct values from 0 to 1439");
  }
  std::unique_lock<std::shared_mutex> g(mu);
  int oldStart = cfg.startMinute, oldEnd = cfg.endMinute;
  cfg.startMinute = static_cast<int>(start);
  cfg.endMinute = static_cast<int>(end);
  if (Error err = saveConfig(configPath_, cfg)) {
    cfg.startMinute = oldStart;
    cfg.endMinute = oldEnd;
    return err;
  }
  return Error();
}

Error Application::startAudioLocked() {
  // Succeeds at once when the output is already running or when no sink was given, so repeated
  // calls open it only once.
  if (audioReady || !audioStart) return Error();
  auto [close, err] = audioStart(*audio_);
  if (err) {
    Error wrapped = wrap("audio output initialization", err);
    // Set directly instead of through setError, which would lock mu again while setActive holds
    // it.
    errText = wrapped.message();
    return wrapped;
  }
  audio_->setSinkClose(std::move(close));
  // Set only after a successful start, so that a failed one can be tried again.
  audioReady = true;
  return Error();
}

// ---------------------------------------------------------------- state texts

void Application::setError(const Error& err) {
  std::unique_lock<std::shared_mutex> g(mu);
  // An empty error clears the text.
  errText = err ? err.message() : "";
}

void Application::setUpdateError(const Error& err) {
  std::unique_lock<std::shared_mutex> g(mu);
  if (err) {
    updateErr = err.message();
    updateStatus_ = "error";
  } else {
    // Only the text is cleared; the status word stays until setUpdateStatus replaces it.
    updateErr.clear();
  }
}

void Application::setUpdateStatus(const std::string& word) {
  std::unique_lock<std::shared_mutex> g(mu);
  updateStatus_ = word;
}

bool Application::isActive() {
  std::shared_lock<std::shared_mutex> g(mu);
  return cfg.active;
}

Error Application::requireActive() {
  if (isActive()) return Error();
  return Error::make("PC agent inactive; playback requests are disabled");
}

Config Application::config() {
  std::shared_lock<std::shared_mutex> g(mu);
  return cfg;
}

std::string Application::bootstrapStatus() {
  std::shared_lock<std::shared_mutex> g(mu);
  return bootstrapStatus_;
}

void Application::queueStartupActivation(ActivationKind kind) {
  activation_.queue(kind);
}

// ---------------------------------------------------------------- update window

bool updateWindowContains(int64_t start, int64_t end, TimePoint t) {
  // Checked again here because the stored window may not have come through updateWindow; an
  // invalid one contains no time.
  if (!inRange(start, 0, 1439) || !inRange(end, 0, 1439) || start == end) return false;
  std::tm k = kstTime(t);
  int64_t m = k.tm_hour * 60 + k.tm_min;
  if (start < end) return start <= m && m < end;
  // The window crosses midnight. With start 1320 and end 360, 23:30 (1410) and 05:59 (359) are
  // inside, while 06:00 (360) is outside.
  return m >= start || m < end;
}

bool Application::updateWindowOpen(TimePoint t) {
  std::shared_lock<std::shared_mutex> g(mu);
  return updateWindowContains(cfg.startMinute, cfg.endMinute, t);
}

bool Application::armUpdateForInstall(TimePoint t, bool force) {
  // The window check and the arming share one hold of mu, so neither the window nor the active
  // state can change between them. With force the window is skipped, but the engine can still
  // refuse.
  std::unique_lock<std::shared_mutex> g(mu);
  if (!force && !updateWindowContains(cfg.startMinute, cfg.endMinute, t)) return false;
  return audio_->ArmUpdateIfIdle();
}

// ---------------------------------------------------------------- server URL

Result<std::string> Application::serverSocketURL() {
  std::string server;
  {
    std::shared_lock<std::shared_mutex> g(mu);
    server = cfg.serverURL;
  }
  auto [u, err] = parseUrl(server);
  if (err || u.host.empty() || u.scheme != "https") {
    return {{}, Error::make("server_url must be an HTTPS origin")};
  }
  // A single trailing slash still counts as an origin.
  if (!u.path.empty() && u.path != "/") {
    return {{}, Error::make("server_url must be an origin, without a path")};
  }
  // The scheme, path and query are replaced on the parsed URL, so the host is carried over from
  // the configured server.
  u.scheme = "wss";
  u.path = "/api/v1/pc/agent";
  u.rawQuery.clear();
  u.forceQuery = false;
  return {u.toString(), Error()};
}

}  // namespace bv
