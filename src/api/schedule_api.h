// The schedule route: the stored schedule document read and replaced.
#pragma once

#include "api/control_api.h"

namespace bv {

// esp/audio-sched: GET returns the document (with `mac`, `tv` 1 and `now`),
// POST replaces it (413 over 4 MiB, 400 for invalid JSON or a document that
// does not validate or store, else `count` of its blocks).
void handleSchedule(Device& device, http::ReplyWriter& w, http::Request& r);

// esp/audio-sched/run (the stored block at `index`) and
// esp/audio-sched/run-temp (the body's `block`; 409 while voice is playing
// or queued unless `queue_if_busy` is true): POST, 409 while the agent is
// inactive, 400 for a body, block or playback that fails, else 200.
void handleScheduleRun(Device& device, http::ReplyWriter& w, http::Request& r);

}  // namespace bv
