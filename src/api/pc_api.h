// The PC routes: the status record, the volumes, the active switch and the
// update window.
#pragma once

#include "api/control_api.h"

namespace bv {

// pc/status (GET): the agent's status record.
void handlePCStatus(Device& device, http::ReplyWriter& w, http::Request& r);
// pc/volume (POST): the voice, music and duck volumes together.
void handlePCVolume(Device& device, http::ReplyWriter& w, http::Request& r);
// pc/active (POST): switches the agent on or off.
void handleActive(Device& device, http::ReplyWriter& w, http::Request& r);
// pc/update-settings (POST): the update window.
void handleWindow(Device& device, http::ReplyWriter& w, http::Request& r);
// pc/update-now: starts a manual update check (the body is not read).
void handleUpdateNow(Device& device, http::ReplyWriter& w, http::Request& r);

}  // namespace bv
