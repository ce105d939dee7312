/*
 * Keeps the configuration in memory and on disk in step and passes accepted changes on to the
 * playback. A setter checks its arguments, takes the exclusive lock, changes the configuration,
 * saves it and puts the old value back if the save fails, with one exception in setActive. Readers
 * take the shared lock and work on copies. The enrolment shares that lock because setActive
 * depends on the device number it stores.
 */
#include "core/settings.h"

#include <mutex>
#include <utility>

#include "base/fs.h"
#include "base/strings.h"
#include "base/url.h"
#include "core/defaults.h"
#include "core/media_folders.h"
#include "core/status.h"

namespace bv {

namespace {

bool inRange(int64_t v, int64_t lo, int64_t hi) {
  return v >= lo && v <= hi;
}

Error errDeviceNumberPending() {
  return Error::make("PC device number is pending; audio remains inactive");
}

}  // namespace

// ---------------------------------------------------------------- construction

Result<std::unique_ptr<Settings>> openSettings(const std::string& configPath,
                                               const Config& config) {
  Config cfg = config;
  // The file keeps its stored active value until a later save; a standalone agent ignores it at
  // the start, which setActive relies on when a switch-off cannot be saved.
  if (cfg.standalone) cfg.active = false;
  // The data folder comes first, because the media folder's fallback is built from it.
  if (cfg.dataDir.empty()) cfg.dataDir = defaultDataDir(configPath);
  if (cfg.mediaDir.empty()) cfg.mediaDir = fs::joinPath(cfg.dataDir, "media");

  for (const std::string& dir :
       {cfg.dataDir, cfg.mediaDir, fs::joinPath(cfg.dataDir, "tracks"),
        fs::joinPath(cfg.mediaDir, media::kMusic), fs::joinPath(cfg.mediaDir, media::kChime),
        fs::joinPath(cfg.mediaDir, media::kWhiteNoise)}) {
    if (Error err = fs::mkdirAll(dir)) {
      return wrap("create required folder " + quote(dir), err);
    }
  }

  std::unique_ptr<Settings> settings(new Settings());
  settings->cfg_ = cfg;
  settings->configPath_ = configPath;
  settings->bootstrapStatus_ = kStatusWaitingForServer;
  return {std::move(settings), Error()};
}

// Works from a copy, since openOutput must not run under the lock. A setting changed meanwhile
// could be overtaken by the older values told here, which is why attaching comes first.
void Settings::attachPlayback(SettingsListener* listener) {
  Config c;
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    listener_ = listener;
    c = cfg_;
  }
  if (listener == nullptr) return;
  listener->volumesChanged(c.ttsVolume, c.musicVolume, c.duckVolume);
  listener->noiseVolumeChanged(NoiseLayer::kWN, c.wnVolume);
  listener->noiseVolumeChanged(NoiseLayer::kWN2, c.wn2Volume);
  bool active = c.active;
  // An Error tests true when it holds a failure, so this branch runs when the output did not open.
  // Nothing is saved: the file still says active.
  if (active && listener->openOutput()) {
    std::unique_lock<std::shared_mutex> g(mu_);
    cfg_.active = active = false;
  }
  listener->activeChanged(active);
}

Config Settings::config() {
  std::shared_lock<std::shared_mutex> g(mu_);
  return cfg_;
}

// ---------------------------------------------------------------- settings

Error Settings::setVolumes(int64_t tts, int64_t music, int64_t duck) {
  // The check comes before the casts to int: 4294967346 would be narrowed to 50 and look valid,
  // but is refused here.
  if (!inRange(tts, 0, 100) || !inRange(music, 0, 100) || !inRange(duck, 0, 255)) {
    return Error::make("tts_vol and mp3_vol must be 0..100; duck_vol must be 0..255");
  }
  std::unique_lock<std::shared_mutex> g(mu_);
  Config old = cfg_;
  cfg_.ttsVolume = static_cast<int>(tts);
  cfg_.musicVolume = static_cast<int>(music);
  cfg_.duckVolume = static_cast<int>(duck);
  if (Error err = saveConfig(configPath_, cfg_)) {
    cfg_ = old;
    return err;
  }
  // Told while the lock is held, so that two concurrent changes reach the playback in the order in
  // which they were saved.
  if (listener_ != nullptr) listener_->volumesChanged(tts, music, duck);
  return Error();
}

Error Settings::setWNVolume(NoiseLayer layer, int64_t level) {
  if (!inRange(level, 0, 100)) return Error::make("WhiteNoise volume must be 0..100");
  std::unique_lock<std::shared_mutex> g(mu_);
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

Error Settings::setActive(bool active) {
  auto pending = [this] { return cfg_.standalone && cfg_.deviceNumber.empty(); };
  if (active) {
    SettingsListener* listener = nullptr;
    {
      std::shared_lock<std::shared_mutex> g(mu_);
      if (pending()) return errDeviceNumberPending();
      listener = listener_;
    }
    // Opening the device can take a while: not under the lock, so that the
    // status and the other settings go on meanwhile.
    if (listener != nullptr) {
      if (Error err = listener->openOutput()) return err;
    }
  }
  std::unique_lock<std::shared_mutex> g(mu_);
  // Asked again because the lock was released while the device opened, and the configuration may
  // have changed since.
  if (active && pending()) return errDeviceNumberPending();
  if (cfg_.active == active) return Error();
  bool old = cfg_.active;
  cfg_.active = active;
  Error saveErr = saveConfig(configPath_, cfg_);
  // A standalone agent switches off even when the save fails: the gate still closes and the caller
  // still gets the error. The active value left on disk has no effect at the next start, see
  // openSettings. In the other cases the old value comes back and the playback hears nothing.
  if (saveErr && (active || !cfg_.standalone)) {
    cfg_.active = old;
    return saveErr;
  }
  // The gate, and when switched off the pending background stop.
  if (listener_ != nullptr) listener_->activeChanged(active);
  if (active && cfg_.standalone) registered_ = true;
  // Set when switching on as well: trayIdentity shows "active" as long as the switch is on, so the
  // tray shows this text only once it is off.
  if (cfg_.standalone && registered_) bootstrapStatus_ = kStatusRegisteredInactive;
  return saveErr;
}

Error Settings::updateWindow(int64_t start, int64_t end) {
  // The start may lie after the end, as in 1380 and 60 (23:00 to 01:00); only equal minutes are
  // refused.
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

bool Settings::isActive() {
  std::shared_lock<std::shared_mutex> g(mu_);
  return cfg_.active;
}

Error Settings::requireActive() {
  if (isActive()) return Error();
  return Error::make("PC agent inactive; playback requests are disabled");
}

// ---------------------------------------------------------------- enrolment

Error Settings::recordEnrolment(const BootstrapResult& result) {
  std::unique_lock<std::shared_mutex> g(mu_);
  // Saved from a copy, so a failed save leaves the configuration and registered_ as they were and
  // changes only the status text.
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

std::string Settings::bootstrapStatus() {
  std::shared_lock<std::shared_mutex> g(mu_);
  return bootstrapStatus_;
}

void Settings::setBootstrapStatus(const std::string& text) {
  std::unique_lock<std::shared_mutex> g(mu_);
  bootstrapStatus_ = text;
}

TrayIdentity Settings::trayIdentity() {
  std::shared_lock<std::shared_mutex> g(mu_);
  TrayIdentity id;
  id.deviceNumber = cfg_.deviceNumber;
  id.deviceLabel = cfg_.deviceNumber.empty() ? kStatusWaitingForServer : cfg_.deviceNumber;
  if (cfg_.standalone) {
    id.stateLabel = cfg_.active ? kStatusActive : bootstrapStatus_;
  } else {
    id.stateLabel = kStatusLegacyEnrolled;
    if (cfg_.deviceNumber.empty()) id.deviceLabel = kStatusLegacyNoNumber;
  }
  return id;
}

Result<std::string> Settings::serverSocketURL() {
  std::string server;
  {
    std::shared_lock<std::shared_mutex> g(mu_);
    server = cfg_.serverURL;
  }
  auto [u, err] = parseUrl(server);
  if (err || u.host.empty() || u.scheme != "https") {
    return Error::make("server_url must be an HTTPS origin");
  }
  if (!u.path.empty() && u.path != "/") {
    return Error::make("server_url must be an origin, without a path");
  }
  // Host and port carry over: an origin on port 8443 gives a wss URL on port 8443 with the fixed
  // path. A query in the setting is dropped, whereas a path is refused above.
  u.scheme = "wss";
  u.path = "/api/v1/pc/agent";
  u.rawQuery.clear();
  u.forceQuery = false;
  return {u.toString(), Error()};
}

}  // namespace bv
