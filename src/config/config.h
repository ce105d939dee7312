// The configuration record and its crash-safe, machine-bound store.
//
// The record lives in one file ("config.dpapi" beside the executable). Every
// write keeps the previous, verified content as P.bak and replaces P only
// through a flushed temporary file; when P is missing while one of its
// siblings (".tmp", ".bak", ".bak.tmp") exists, loading and saving refuse to
// go on, so an identity is never replaced silently.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace bv {

// The persisted configuration record. Members in the order of their JSON
// encoding; zero values are what a missing JSON member leaves.
struct Config {
  std::string serverURL;          // server_url
  std::string agentID;            // agent_id
  std::string token;              // token
  std::string deviceNumber;       // device_number (omitted when empty)
  bool standalone = false;        // standalone (omitted when false)
  std::string dataDir;            // data_dir
  std::string mediaDir;           // media_dir
  bool active = false;            // active
  int startMinute = 0;            // start_minute
  int endMinute = 0;              // end_minute
  int ttsVolume = 0;              // tts_vol
  int musicVolume = 0;            // mp3_vol
  int duckVolume = 0;             // duck_vol
  int wnVolume = 0;               // wn_volume
  int wn2Volume = 0;              // wn2_volume
  std::string updateManifestURL;  // update_manifest_url (omitted when empty)
  std::string updatePublicKey;    // update_public_key (omitted when empty)
  // Set while loading a file written on another installation; never written.
  bool foreignMachine = false;

  bool operator==(const Config&) const = default;
};

// True for a device number of the form "PC-XXXX-XXXX-XXXX" (capital letters
// and digits).
bool isDeviceNumber(std::string_view s);

// A fresh installation identifier and secret: 64 random bytes from the
// secure source, the first 32 and the last 32 in lowercase hexadecimal.
struct InstallationIdentity {
  std::string agentID;
  std::string token;
};
Result<InstallationIdentity> drawInstallationIdentity();

// The compact JSON encoding of the record (declaration order, omit rules).
std::string encodeConfigJSON(const Config& c);
// Decodes the JSON of a record: unknown members are ignored, missing ones
// keep their zero value, a member of the wrong type is an error.
Result<Config> decodeConfigJSON(std::string_view text);

// Checks completeness, the server origin and a standalone identity. Returns
// the record unchanged.
Result<Config> validateConfig(const Config& c);

// Reads, decodes, relocates and overlays the portable settings. When neither
// the file nor any sibling exists the error wraps errNotExist().
Result<Config> loadConfig(const std::string& path);
// Decodes a file's bytes: the shared container, or a legacy protected blob.
Result<Config> decodeConfig(std::string_view bytes);
// Replaces the file with the record, keeping the verified old content as
// path + ".bak".
Error saveConfig(const std::string& path, const Config& c);
// Fails when one of the siblings of a missing configuration remains.
Error checkIdentityRecords(const std::string& path);
// Replaces a data file (the schedule, the track names) through path + ".tmp"
// with the crash-safe replacement of fs::replaceFile, creating its folder
// with all missing parents first.
Error writeAtomic(const std::string& path, std::string_view bytes);

// "config.dpapi" beside the executable; empty when its path is unknown.
std::string defaultConfigPath();
// "data" beside the configuration file.
std::string defaultDataDir(const std::string& configPath);
// "media" inside defaultDataDir.
std::string defaultMediaDir(const std::string& configPath);
// The per-user configuration of older versions.
Result<std::string> legacyConfigPath();

}  // namespace bv
