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

// Opens "http://127.0.0.1:PORT", a page this process serves on the
// loopback interface, in the default browser: the one plain-http link that
// is ever opened, put together here from the port alone. The opener is
// started and not waited for.
Error openLoopbackPage(int port);

// The platform's side (browser_<platform>.cpp): hands a checked link to the
// system's opener. Its errors name `origin`, never the link.
Error launchBrowser(const std::string& url, const std::string& origin);
// The same for the loopback page: on Windows through url.dll's protocol
// handler (the shell's "open" of an http link may pick a program other than
// the browser), elsewhere as launchBrowser.
Error launchLoopbackPage(const std::string& url);

}  // namespace bv
