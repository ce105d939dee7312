// The HTTPS origin rule shared by the first configuration, validation and
// the setup page.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace bv {

// Accepts an HTTPS origin (host, optional port, no user information, path
// empty or "/", no query or fragment), surrounding white space allowed, and
// returns it without trailing slashes. Anything else fails with
// "enter an HTTPS server origin".
Result<std::string> normalizeOrigin(std::string_view text);

}  // namespace bv
