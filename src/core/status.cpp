// The status snapshot and the two player status objects it carries.
#include "core/status.h"

#include <mutex>
#include <shared_mutex>

#include "base/strings.h"
#include "core/application.h"

namespace bv {

namespace {

using json::Value;

}  // namespace

void AgentStatus::write(json::Writer& w) const {
  json::Object sd;
  sd["present"] = Value::boolean(true);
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
  w.key("sd").value(Value::object(std::move(sd)));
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

AgentStatus Application::status() {
  AgentStatus s;
  Config c;
  {
    std::shared_lock<std::shared_mutex> g(mu_);
    c = cfg_;
    s.connected = connected_;
    s.error = errText_.empty() ? updateErr_ : errText_;
    s.updateStatus = updateStatus_;
  }
  s.version = version_;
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

json::Value Application::sdStatus(const Config& c) {
  MusicInfoResult info = audio_->MusicInfo();
  std::string name = info.loaded ? info.name : "";
  json::Object o;
  o["state"] = Value::string(!info.loaded ? "idle" : info.paused ? "paused" : "playing");
  o["playing"] = Value::boolean(info.loaded && !info.paused);
  o["paused"] = Value::boolean(info.paused);
  o["volume"] =
      Value::integer(equalFoldAscii(info.folder, kWhiteNoiseFolder) ? c.wnVolume : c.musicVolume);
  o["sd_present"] = Value::boolean(true);
  o["playing_file"] = Value::string(name);
  o["file"] = Value::string(name);
  o["playing_folder"] = Value::string(info.folder);
  o["folder"] = Value::string(info.folder);
  o["auto_play"] = Value::boolean(info.autoPlay);
  o["auto_play_folder"] = Value::string(info.autoPlay ? info.folder : "");
  o["auto_play_mode"] = Value::string(info.random ? "random" : "sequential");
  o["position"] = Value::integer(info.positionSeconds);
  o["total"] = Value::integer(info.totalSeconds);
  return Value::object(std::move(o));
}

json::Value Application::wn2Status() {
  WN2InfoResult info = audio_->WN2Info();
  json::Object o;
  o["state"] = Value::string(info.playing ? "playing" : "stopped");
  o["playing"] = Value::boolean(info.playing);
  o["folder"] = Value::string(info.folder);
  o["updated_at"] = Value::integer(unixMillis(clock_.now()));
  return Value::object(std::move(o));
}

}  // namespace bv
