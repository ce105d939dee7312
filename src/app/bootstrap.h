// Enrolment: the first configuration and the exchange with the server that
// gives this PC its device number.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace bv {

// The service's server, used when the first start names none.
inline constexpr std::string_view kDefaultServerOrigin = "https://bellvane.example";

// Loads the configuration at path, or creates the first one (a fresh
// installation identity) when neither the file nor a sibling exists.
Result<Config> ensureConfig(const std::string& path, const std::string& server);

struct HttpClient;

// The server's answer to an enrolment request.
struct BootstrapResult {
  std::string agentID;       // agent_id
  std::string deviceNumber;  // device_number
  bool registered = false;   // registered
};

// Enrols the PC: POST /api/v1/pc/bootstrap with the installation identity,
// within 15 seconds (measured on clock), without following redirects.
Result<BootstrapResult> requestBootstrap(const Context& ctx, const HttpClient& client,
                                         const std::string& hostName, const Config& cfg,
                                         Clock& clock = systemClock());

// Copies a device number to the clipboard; anything else is refused with
// "invalid PC device number" before the clipboard is touched.
Error copyDeviceNumber(std::string_view text);

// Opens a link in the default browser.
Error openBrowser(const std::string& url);

// The PC's host name.
Result<std::string> hostName();

// The platform's clipboard, as copyDeviceNumber uses it.
Error writeClipboardText(std::string_view text);
Result<std::string> readClipboardText();

}  // namespace bv
