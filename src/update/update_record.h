// What an update leaves for the agent's next start, in three small files:
//
// - "update-pending.json" in the data folder: the version and digest the
//   agent last handed to the updater, written before the updater starts;
// - E + ".update-result" beside the executable E (the one folder the
//   updater knows): how the updater ended an install that did not keep the
//   new executable, written before it starts the previous one again;
// - "update-rolled-back.json" in the data folder: the version that rolled
//   back on this PC, which the automatic checks do not install again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace bv {

// "update-pending.json": the update handed to the updater.
struct UpdateHandOver {
  std::string version;  // version
  std::string sha256;   // sha256: the verified payload's digest, lower case
};

// E + ".update-result": an install the updater did not keep.
struct UpdaterResult {
  bool rolledBack = false;  // result: "rolled_back" (the new executable failed) or "failed"
  std::string sha256;       // sha256: the digest it was to install
  std::string error;        // error: why it failed; empty for a rollback
};

std::string updateHandOverPath(const std::string& dataDir);
std::string updaterResultPath(const std::string& executable);
std::string rolledBackMarkPath(const std::string& dataDir);

// The records as JSON objects, and back (members not listed are ignored).
std::string encodeUpdateHandOver(const UpdateHandOver& h);
Result<UpdateHandOver> decodeUpdateHandOver(std::string_view text);
std::string encodeUpdaterResult(const UpdaterResult& r);
Result<UpdaterResult> decodeUpdaterResult(std::string_view text);
std::string encodeRolledBackMark(const std::string& version);
Result<std::string> decodeRolledBackMark(std::string_view text);

Error writeUpdateHandOver(const std::string& dataDir, const UpdateHandOver& h);
// The record; nullopt when there is none.
Result<std::optional<UpdateHandOver>> readUpdateHandOver(const std::string& dataDir);

Error writeUpdaterResult(const std::string& executable, const UpdaterResult& r);
// The record, which is removed once read; nullopt when there is none.
Result<std::optional<UpdaterResult>> takeUpdaterResult(const std::string& executable);

// The version that rolled back; empty when there is none.
Result<std::string> readRolledBackVersion(const std::string& dataDir);
// Stores the version; an empty one removes the mark.
Error writeRolledBackVersion(const std::string& dataDir, const std::string& version);

}  // namespace bv
