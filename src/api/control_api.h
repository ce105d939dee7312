// The device API's route table: every path of /api/v1/ that the agent serves
// is bound here to its handler, and the paths that only a hardware box
// serves to their refusal.
#pragma once

#include <span>
#include <string_view>

#include "base/context.h"
#include "base/http.h"

namespace bv {

class Playback;
class Settings;
class StatusBoard;
class ScheduleRunner;
class Updater;

// What device-API requests act on.
struct Device {
  // The configuration in force and its settings.
  Settings& settings;
  // The state texts and the status record.
  StatusBoard& status;
  // What the shop hears.
  Playback& playback;
  // The time the handlers read (listings, stamps).
  Clock& clock;
  // The schedule holder; the schedule route answers 503 without one.
  ScheduleRunner* schedule = nullptr;
  // The self-update; pc/update-now answers as before the run without one.
  Updater* updater = nullptr;
};

// A device-API handler: reads the request and writes exactly one reply. The
// route table has matched its path and method before.
using DeviceHandler = void (*)(Device& device, http::ReplyWriter& w, http::Request& r);

// One method of one path. A path that takes two methods has two routes, next
// to each other; a request with a method that no route of its path takes is
// answered 405 with Allow naming theirs, in table order.
struct Route {
  std::string_view path;    // the route: what follows "/api/v1/"
  std::string_view method;  // exactly as the request's (upper case)
  DeviceHandler handler;
};

// A route answered with the 501 refusal whatever the method.
struct RefusedRoute {
  std::string_view path;
  std::string_view text;
};

// The tables, in a fixed order.
std::span<const Route> controlRoutes();
std::span<const RefusedRoute> refusedRoutes();

inline constexpr std::string_view kIntercomRefusal =
    "intercom is ESP-only and is not supported on a PC agent";

// Routes one request to its handler or refusal; a path or query that is not
// UTF-8 text answers 400, a path outside "/api/v1/" or an unknown route 404,
// a method the route does not take 405. Always produces a reply.
void serveControl(Device& device, http::ReplyWriter& w, http::Request& r);

}  // namespace bv
