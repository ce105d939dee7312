// Moved and copied installations, and migration of older configurations.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace bv {

// Adjusts the folders of a record loaded from a moved installation.
Result<Config> relocateConfig(std::string_view bytes, const std::string& configPath,
                              const Config& c);
// Gives a record copied from another installation a fresh identity and saves it.
Result<Config> provisionCopiedConfig(const std::string& configPath, const Config& c);
// Moves an older configuration into place when none exists yet.
Error migrateLegacyConfig(const std::string& configPath, const std::string& legacyPath);
// Copies a legacy folder into its new place without replacing any file that
// differs; identical files already there are accepted.
Error copyLegacyFolder(const std::string& source, const std::string& destination);

}  // namespace bv
