// Opening a link in the default browser.
#pragma once

#include <string>

#include "base/error.h"

namespace bv {

// Opens an https link in the default browser. Nothing else reaches the
// system's opener: on Windows the shell would run a program for a file path
// and a handler for any other scheme, and a browser's command line may take
// the link between quotes. So the link must be https with a plain host (a
// name or an IP address, no user part) and nothing but URL characters after
// it (escapes for the rest). The log and the errors name only the link's
// origin: the rest may carry a one-time login token.
Error openBrowser(const std::string& url);

// The platform's side (browser_<platform>.cpp): hands a checked link to the
// system's opener. Its errors name `origin`, never the link.
Error launchBrowser(const std::string& url, const std::string& origin);

}  // namespace bv
