/*
 * Hands out the values compiled into the program; a missing key or host yields a wholly empty
 * update source, never half a pair.
 */
#include "core/defaults.h"

namespace bv {

std::string builtinServerOrigin() {
  return BV_SERVER_ORIGIN;
}

UpdateSource builtinUpdateSource() {
  std::string_view key = BV_UPDATE_PUBLIC_KEY;
  std::string_view host = BV_UPDATE_HOST;
  if (key.empty() || host.empty()) return {};
  return {"https://" + std::string(host) + "/downloads/pc/manifest.json", std::string(key)};
}

std::string buildVersion() {
  return BV_VERSION;
}

}  // namespace bv
