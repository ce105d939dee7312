// The PC routes: the status record, the volumes, the active switch and the
// update window.
#pragma once

namespace bv {

class Application;
namespace http {
struct Request;
class ReplyWriter;
}  // namespace http

// pc/status (GET): the agent's status record.
void handlePCStatus(Application& app, http::ReplyWriter& w, http::Request& r);
// pc/volume (POST): the voice, music and duck volumes together.
void handlePCVolume(Application& app, http::ReplyWriter& w, http::Request& r);
// pc/active (POST): switches the agent on or off.
void handleActive(Application& app, http::ReplyWriter& w, http::Request& r);
// pc/update-settings (POST): the update window.
void handleWindow(Application& app, http::ReplyWriter& w, http::Request& r);

}  // namespace bv
