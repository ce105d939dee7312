// The status snapshot.
#include "core/status.h"

namespace bv {

namespace {

using json::Value;

}  // namespace

// Both state objects go out twice: the media-folder one inside sd and as sd_state, the white-noise
// one as wn2 and wn2_state. The order of the calls sets the order of the members in the text.
void AgentStatus::write(json::Writer& w) const {
  json::Object sd;
  sd["present"] = Value::boolean(true);
  // Copied, not moved: the same object is written again below as sd_state.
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

}  // namespace bv
