// The current encoding of the configuration file: plain settings, the
// identity inside a machine-scope protected block, the writing installation's
// machine identifier and folder, and a checksum against damage.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace bv {

struct SharedConfig {
  int version = 0;         // format_version
  std::string machineID;   // machine_id
  std::string sourceRoot;  // source_root
  Config settings;         // settings: the record without identity and folders
  std::string identity;    // identity: protected JSON of the full record (raw bytes)
  std::string checksum;    // checksum
};

// SHA-256 hex of the container's compact encoding with checksum set to "".
Result<std::string> checksum(const SharedConfig& s);

// The compact JSON encoding of the container, members in declaration order.
std::string encodeSharedConfigJSON(const SharedConfig& s);
// Decodes the container's JSON (unknown members ignored).
Result<SharedConfig> decodeSharedConfigJSON(std::string_view text);

// The record reduced to what may travel to another installation.
Config sharedSettings(const Config& c);

Result<std::string> encodeSharedConfig(const std::string& configPath, const Config& c);
Result<Config> decodeSharedConfig(std::string_view bytes);
Result<Config> decodeSharedConfigForMachine(std::string_view bytes, std::string_view machineID);

}  // namespace bv
