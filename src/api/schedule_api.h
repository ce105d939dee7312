// The schedule route: the stored schedule document read and replaced.
#pragma once

#include "api/control_api.h"

namespace bv {

// esp/audio-sched (GET): the document, with `mac`, `tv` 1 and `now`.
void handleScheduleGet(Device& device, http::ReplyWriter& w, http::Request& r);
// esp/audio-sched (POST): replaces the document (413 over 4 MiB, 400 for
// invalid JSON or a document that does not validate or store, else `count`
// of its blocks). Both answer 503 without a schedule holder.
void handleSchedulePost(Device& device, http::ReplyWriter& w, http::Request& r);

// esp/audio-sched/run (POST): the stored block at `index` plays now.
// esp/audio-sched/run-temp (POST): the body's `block` plays now; 409 while
// voice is playing or queued unless `queue_if_busy` is true. Both answer 409
// while the agent is inactive, 400 for a body, block or playback that fails,
// else 200.
void handleScheduleRun(Device& device, http::ReplyWriter& w, http::Request& r);
void handleScheduleRunTemp(Device& device, http::ReplyWriter& w, http::Request& r);

}  // namespace bv
