// The local setup page: changes the server origin and the update source.
#pragma once

#include <string>

#include "base/error.h"

namespace bv {

// Serves the setup page until the settings are saved or it times out.
Error runSetup(const std::string& configPath);

}  // namespace bv
