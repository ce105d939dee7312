// Enrolment: the first configuration and the exchange with the server that
// gives this PC its device number.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace bv {

// The service's server, used when the first start names none.
inline constexpr std::string_view kDefaultServerOrigin = "https://bellvane.example";

// Loads the configuration at path, or creates the first one (a fresh
// installation identity) when neither the file nor a sibling exists.
Result<Config> ensureConfig(const std::string& path, const std::string& server);

}  // namespace bv
