/*
 * Reads, checks and writes the agent's configuration file and works out its default paths.
 * loadConfig decodes the bytes, then passes the result through relocateConfig and
 * loadPortableSettings. saveConfig encodes first, verifies and backs up the old file, and only
 * then replaces it. Both lean on checkIdentityRecords, so that a missing file with leftover
 * siblings is an error and not a fresh start.
 */
#include "config/config.h"

#include <cstdlib>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "config/config_json.h"
#include "config/config_migration.h"
#include "config/machine_id.h"
#include "config/portable_settings.h"
#include "config/protect.h"
#include "config/shared_config.h"

namespace bv {

namespace {

bool isUpperAlnum(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

// Siblings of a configuration path, in the order they are examined.
constexpr const char* kSiblingSuffixes[] = {".tmp", ".bak", ".bak.tmp"};

}  // namespace

bool isDeviceNumber(std::string_view s) {
  // PC-XXXX-XXXX-XXXX
  if (s.size() != 17 || s.substr(0, 3) != "PC-") return false;
  for (size_t i = 3; i < s.size(); ++i) {
    // After "PC-" come three groups of four, so the dashes are at 3 + 4 = 7 and 8 + 4 = 12, and
    // the last group ends at 16.
    bool dash = (i == 7 || i == 12);
    if (dash ? s[i] != '-' : !isUpperAlnum(s[i])) return false;
  }
  return true;
}

// The keys must match those in readConfigJSON. The device number, the standalone flag and the two
// update fields are left out when empty or false; the other keys are always written.
void writeConfigJSON(json::Writer& w, const Config& c) {
  w.beginObject();
  w.key("server_url").string(c.serverURL);
  w.key("agent_id").string(c.agentID);
  w.key("token").string(c.token);
  if (!c.deviceNumber.empty()) w.key("device_number").string(c.deviceNumber);
  if (c.standalone) w.key("standalone").boolean(true);
  w.key("data_dir").string(c.dataDir);
  w.key("media_dir").string(c.mediaDir);
  w.key("active").boolean(c.active);
  w.key("start_minute").integer(c.startMinute);
  w.key("end_minute").integer(c.endMinute);
  w.key("tts_vol").integer(c.ttsVolume);
  w.key("mp3_vol").integer(c.musicVolume);
  w.key("duck_vol").integer(c.duckVolume);
  w.key("wn_volume").integer(c.wnVolume);
  w.key("wn2_volume").integer(c.wn2Volume);
  if (!c.updateManifestURL.empty()) w.key("update_manifest_url").string(c.updateManifestURL);
  if (!c.updatePublicKey.empty()) w.key("update_public_key").string(c.updatePublicKey);
  w.endObject();
}

Error readConfigJSON(const json::Value& v, const std::string& document, Config& c) {
  json::RecordReader r(v, document);
  r.str("server_url", c.serverURL);
  r.str("agent_id", c.agentID);
  r.str("token", c.token);
  r.str("device_number", c.deviceNumber);
  r.boolean("standalone", c.standalone);
  r.str("data_dir", c.dataDir);
  r.str("media_dir", c.mediaDir);
  r.boolean("active", c.active);
  r.integer("start_minute", c.startMinute);
  r.integer("end_minute", c.endMinute);
  r.integer("tts_vol", c.ttsVolume);
  r.integer("mp3_vol", c.musicVolume);
  r.integer("duck_vol", c.duckVolume);
  r.integer("wn_volume", c.wnVolume);
  r.integer("wn2_volume", c.wn2Volume);
  r.str("update_manifest_url", c.updateManifestURL);
  r.str("update_public_key", c.updatePublicKey);
  // The reader is asked for an error once, after the last field, so c may be partly filled when
  // this fails.
  return r.error();
}

std::string encodeConfigJSON(const Config& c) {
  json::Writer w;
  writeConfigJSON(w, c);
  return w.take();
}

Result<Config> decodeConfigJSON(std::string_view text) {
  auto [v, err] = json::parseRecord(text, "the configuration");
  if (err) return err;
  Config c;
  if (Error e = readConfigJSON(v, "the configuration", c)) return e;
  return {c, Error()};
}

Result<Config> validateConfig(const Config& c) {
  // A server URL is required in any case. The agent id and the token may be missing only when
  // foreignMachine is set.
  if (c.serverURL.empty() || (!c.foreignMachine && (c.agentID.empty() || c.token.empty()))) {
    return Error::make("configuration is incomplete");
  }
  // Used only as a check: the configuration keeps its URL as given, not in the normalized form.
  if (auto [origin, err] = normalizeOrigin(c.serverURL); err) return err;
  if (c.standalone && !c.foreignMachine) {
    // Both values must be 64 lower-case hex digits, the length that drawInstallationIdentity
    // gives. The device number may be empty but not malformed.
    if (!isLowerHex(c.agentID, 64) || !isLowerHex(c.token, 64) ||
        !(c.deviceNumber.empty() || isDeviceNumber(c.deviceNumber))) {
      return {
          {},
          Error::make("standalone identity is invalid; existing credentials were not replaced")};
    }
  }
  return {c, Error()};
}

Result<Config> loadConfig(const std::string& path) {
  auto [bytes, err] = fs::readFile(path);
  if (err) {
    if (is(err, errNotExist())) {
      // A leftover sibling replaces the "not found" error with one of its own, so a caller cannot
      // mistake a lost configuration for a first run.
      if (Error e = checkIdentityRecords(path)) return e;
    }
    return err;
  }
  auto [c, derr] = decodeConfig(bytes);
  if (derr) return derr;
  // Gets the raw bytes as well as the decoded form, and runs before the portable settings are
  // loaded on top of its result.
  auto [moved, rerr] = relocateConfig(bytes, path, c);
  if (rerr) return rerr;
  return loadPortableSettings(moved);
}

Result<Config> decodeConfig(std::string_view bytes) {
  // The content decides the format: valid JSON is the shared form, and other bytes are unprotected
  // first and then read as JSON. A protected file therefore goes through validateConfig here.
  if (json::valid(bytes)) return decodeSharedConfig(bytes);
  auto [plain, err] = unprotectWindowsData(bytes);
  if (err) return err;
  auto [c, derr] = decodeConfigJSON(plain);
  if (derr) return derr;
  return validateConfig(c);
}

Error saveConfig(const std::string& path, const Config& c) {
  // Encoding comes before any change on disk, so a configuration that cannot be encoded leaves the
  // old file and its backup as they were.
  auto [encoded, err] = encodeSharedConfig(path, c);
  if (err) return err;
  if (Error e = fs::mkdirAll(fs::dirName(path))) return e;

  auto [old, rerr] = fs::readFile(path);
  if (!rerr) {
    // An old file that does not decode stops the save. Replacing it could destroy credentials that
    // might still be recovered, and copying it would overwrite a good backup.
    if (auto [prev, derr] = decodeConfig(old); derr) {
      return errorw("existing configuration cannot be verified; preserved without replacement: %w",
                    derr);
    }
    // The verified old content becomes the backup (through ".bak.tmp")
    // before the new one replaces it (through ".tmp"): each step leaves
    // whole files under the final names.
    if (Error e = fs::replaceFile(path + ".bak", old, {.temporary = path + ".bak.tmp"})) return e;
  } else if (is(rerr, errNotExist())) {
    if (Error e = checkIdentityRecords(path)) return e;
  } else {
    // The file may exist but be unreadable for now, so it is not treated as missing and nothing is
    // replaced.
    return rerr;
  }

  if (Error e = fs::replaceFile(path, encoded)) return e;
  // Runs last, so when it fails the error is returned although the main file has already been
  // replaced.
  return savePortableSettings(c);
}

Error checkIdentityRecords(const std::string& path) {
  for (const char* suffix : kSiblingSuffixes) {
    std::string sibling = path + suffix;
    auto [found, err] = fs::lexists(sibling);
    // A sibling that cannot be examined counts as a failure, not as absent, as it may hold the
    // only copy of the identity.
    if (err) {
      return Error::make("cannot inspect existing identity record " + sibling + ": " +
                         err.message());
    }
    if (found) {
      return Error::make("configuration is missing but an existing identity record remains at " +
                         sibling + "; restore a verified record before restarting");
    }
  }
  return Error();
}

Error writeAtomic(const std::string& path, std::string_view bytes) {
  if (Error e = fs::mkdirAll(fs::dirName(path))) return e;
  return fs::replaceFile(path, bytes);
}

std::string defaultConfigPath() {
  auto [exe, err] = fs::executablePath();
  // An empty path tells the caller that the program's own location is unknown.
  if (err || exe.empty()) return "";
  return fs::joinPath(fs::dirName(exe), "config.dpapi");
}

std::string defaultDataDir(const std::string& configPath) {
  std::string dir = fs::dirName(configPath);
  // A path without a folder gives ".", and the result is then plain "data".
  if (dir == ".") return "data";
  return fs::joinPath(dir, "data");
}

std::string defaultMediaDir(const std::string& configPath) {
  return fs::joinPath(defaultDataDir(configPath), "media");
}

Result<std::string> legacyConfigPath() {
  auto [roaming, err] = roamingAppDataDir();
  if (err) return err;
  return {fs::joinPath(fs::joinPath(fs::joinPath(roaming, "BellVane"), "PC"), "config.dpapi"),
          Error()};
}

Result<InstallationIdentity> drawInstallationIdentity() {
  // One draw serves both values: each half of 32 bytes becomes 64 hex digits, and a failed draw
  // yields no identity at all.
  auto [random, err] = randomBytes(64);
  if (err) return err;
  std::string_view r = random;
  return {{hexEncode(r.substr(0, 32)), hexEncode(r.substr(32, 32))}, Error()};
}

}  // namespace bv
