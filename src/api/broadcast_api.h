// The broadcast commands: stop everything, stop the announcement that plays
// (and play a block in its place), an emergency announcement, an evacuation
// block. All POST; each checks what it can before it stops anything.
#pragma once

#include "api/control_api.h"

namespace bv {

// broadcast/stop: stops voice, music and white noise (also while inactive).
void handleBroadcastStop(Device& device, http::ReplyWriter& w, http::Request& r);
// broadcast/stop-current: stops the current announcement; a `block` then
// plays ahead of the queued voice over the background (after_play 3).
void handleBroadcastCurrentStop(Device& device, http::ReplyWriter& w, http::Request& r);
// broadcast/emergency: voice track `track` alone, everything else stopped.
void handleBroadcastEmergency(Device& device, http::ReplyWriter& w, http::Request& r);
// broadcast/evacuation: everything stopped, then `block` with silence after
// it (after_play 0).
void handleBroadcastEvacuation(Device& device, http::ReplyWriter& w, http::Request& r);

}  // namespace bv
