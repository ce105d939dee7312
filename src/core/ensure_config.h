// The configuration an agent starts with: the stored one, or the first one
// with a fresh installation identity.
#pragma once

#include <string>

#include "base/error.h"
#include "config/config.h"

namespace bv {

// Loads the configuration at path, or creates the first one (a fresh
// installation identity) when neither the file nor a sibling exists. server
// is the origin given on the command line; it is allowed only at the first
// start, and the build's default origin is used when it is empty.
Result<Config> ensureConfig(const std::string& path, const std::string& server);

}  // namespace bv
