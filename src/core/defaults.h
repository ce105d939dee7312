// What this build carries: its version, and for a PC whose configuration
// does not say, the service's server and the update source.
#pragma once

#include <string>
#include <string_view>

namespace bv {

// The service's server that a first start uses when neither its command
// line nor the installer names one (the build's BV_SERVER_ORIGIN setting).
// Empty in builds made without it: their first start needs --server or the
// installer's file.
std::string builtinServerOrigin();

// The update source a configuration without one of its own uses: the
// manifest URL and the signer's public key (Base64 of 32 bytes). Both are
// empty in builds made without them (the build's BV_UPDATE_PUBLIC_KEY and
// BV_UPDATE_HOST settings): such builds update only from a configured source.
struct UpdateSource {
  std::string manifestURL;
  std::string publicKey;
  bool empty() const { return manifestURL.empty() || publicKey.empty(); }
};
UpdateSource builtinUpdateSource();

// The version this build reports (pc/status) and compares offered updates
// with: the build's BV_VERSION setting, e.g. "1.0.25".
std::string buildVersion();

}  // namespace bv
