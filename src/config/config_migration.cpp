#include "config/config_migration.h"

namespace bv {

Result<Config> relocateConfig(std::string_view, const std::string&, const Config& c) {
  return {c, Error()};
}

Result<Config> provisionCopiedConfig(const std::string&, const Config&) {
  return {{}, Error::make("copied configuration from another installation is not supported yet")};
}

Error migrateLegacyConfig(const std::string&, const std::string&) {
  return Error();
}

}  // namespace bv
