// The local setup page: changes the server origin and the update source.
// It is served on the loopback interface only, for the browser of this PC:
// a request must name the host 127.0.0.1:PORT, and one that carries an
// origin must come from the page itself. The installation's identity is
// neither shown nor changed.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "config/config.h"

namespace bv {

struct SetupOptions {
  // Opens the page at http://127.0.0.1:PORT; the default starts the
  // default browser. A failure is only logged: the page can be opened by
  // hand until the time-out.
  std::function<void(int port)> openPage;
  // The clock of the time-out; the monotonic clock when null.
  Clock* clock = nullptr;
  Duration timeout = std::chrono::minutes(30);
  // The time a client has to send a request's header.
  Duration headerTimeout = std::chrono::seconds(5);
};

// Serves the setup page until the settings are saved (no error), the time
// runs out ("setup timed out") or the local server fails (its error).
Error runSetup(const std::string& configPath);
Error runSetup(const std::string& configPath, const SetupOptions& options);

// Saves the submitted values over the configuration as it is in the file
// now: server_url (a valid HTTPS origin, stored without a final slash),
// update_manifest_url and update_public_key (as given; empty removes
// them). Every other member stays as it is.
Error saveSetupSettings(const std::string& configPath, const http::Query& values);

// The page's form, filled from the configuration, with the anti-forgery
// value in its hidden field.
std::string setupPageHtml(const Config& cfg, std::string_view csrf);

// The anti-forgery value: 26 characters of "A-Z2-7" from the secure random
// source (130 bits).
Result<std::string> drawSetupToken();

}  // namespace bv
