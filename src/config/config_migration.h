// Moved and copied installations, and migration of older configurations.
#pragma once

#include <functional>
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
// The migrations of a start at the default configuration path: the file of
// the older layout in the data folder, then the per-user one. The per-user
// location is asked of legacyLocation only while there is still no
// configuration at configPath, so a start whose configuration is in place
// never depends on finding it.
Error migrateLegacyConfigs(const std::string& configPath,
                           const std::function<Result<std::string>()>& legacyLocation);
// Copies a legacy folder into its new place without replacing any file that
// differs; identical files already there are accepted.
Error copyLegacyFolder(const std::string& source, const std::string& destination);

}  // namespace bv
