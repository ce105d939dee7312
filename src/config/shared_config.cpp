/*
 * Converts a Config to and from the checksummed JSON container. Encoding stores the record twice:
 * reduced in the plain settings, and whole inside the protected identity block. Decoding checks
 * the container first, then takes the whole record from the identity block if the machine
 * identifier matches, or just the plain settings if it does not. Both results pass through
 * validateConfig.
 */
#include "config/shared_config.h"

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/config_json.h"
#include "config/machine_id.h"
#include "config/protect.h"

namespace bv {

namespace {

Error damaged() {
  return Error::make("shared configuration is damaged or unsupported; identity was not replaced");
}

// s with every byte of an invalid sequence as U+FFFD, as the JSON writer
// writes it.
std::string asWritten(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // Starts at 1 so that the loop has a step to advance by. An invalid byte between two letters
    // turns 3 bytes into 5, as U+FFFD takes three in UTF-8.
    size_t len = 1;
    int32_t r = decodeRune(s, i, &len);
    if (r < 0) {
      appendRune(out, 0xFFFD);
    } else {
      out.append(s, i, len);
    }
    i += len;
  }
  return out;
}

}  // namespace

// The checksum is computed over this exact output. Renaming, reordering or adding a member makes
// files written earlier fail as damaged.
std::string encodeSharedConfigJSON(const SharedConfig& s) {
  json::Writer w;
  w.beginObject();
  w.key("format_version").integer(s.version);
  w.key("machine_id").string(s.machineID);
  w.key("source_root").string(s.sourceRoot);
  w.key("settings");
  writeConfigJSON(w, s.settings);
  w.key("identity").bytes(s.identity);
  w.key("checksum").string(s.checksum);
  w.endObject();
  return w.take();
}

Result<SharedConfig> decodeSharedConfigJSON(std::string_view text) {
  auto [v, err] = json::parseRecord(text, "the configuration file");
  if (err) return err;
  SharedConfig s;
  json::RecordReader r(v, "the configuration file");
  r.integer("format_version", s.version);
  r.str("machine_id", s.machineID);
  r.str("source_root", s.sourceRoot);
  if (Error e = r.error()) return e;
  // Absent or null settings leave the defaults in place; any other kind than an object is an
  // error.
  if (const json::Value* m = r.member("settings"); m != nullptr && !m->isNull()) {
    if (!m->isObject()) {
      return json::kindError("member \"settings\" of the configuration file", "an object", *m);
    }
    if (Error e = readConfigJSON(*m, "the configuration's settings", s.settings)) return e;
  }
  r.bytes("identity", s.identity);
  r.str("checksum", s.checksum);
  if (Error e = r.error()) return e;
  return {std::move(s), Error()};
}

Result<std::string> checksum(const SharedConfig& s) {
  // Works on a copy with the field emptied, since a sum cannot cover itself. Decoding re-encodes
  // the parsed values to compare, so the sum does not depend on the layout of the text read.
  SharedConfig unsummed = s;
  unsummed.checksum.clear();
  return {sha256Hex(encodeSharedConfigJSON(unsummed)), Error()};
}

// Besides identity and folders, this resets the state flags: the result is inactive and
// standalone, whatever the source record said.
Config sharedSettings(const Config& c) {
  Config s = c;
  s.agentID.clear();
  s.token.clear();
  s.deviceNumber.clear();
  s.dataDir.clear();
  s.mediaDir.clear();
  s.active = false;
  s.standalone = true;
  s.foreignMachine = false;
  return s;
}

Result<std::string> encodeSharedConfig(const std::string& configPath, const Config& given) {
  // Text that is not UTF-8 is written as U+FFFD (the JSON writer's rule);
  // the record is encoded as it reads back, so that the checksum covers what
  // decoding gives and the file loads again.
  Config c = given;
  for (std::string* text : {&c.serverURL, &c.agentID, &c.token, &c.deviceNumber, &c.dataDir,
                            &c.mediaDir, &c.updateManifestURL, &c.updatePublicKey}) {
    *text = asWritten(*text);
  }
  auto [machineID, err] = currentMachineID();
  if (err) return errorw("read Windows machine identity: %w", err);
  auto [root, aerr] = fs::absolutePath(fs::dirName(configPath));
  if (aerr) return aerr;
  // The block holds the whole record, token included, because sharedSettings strips those fields
  // from the plain copy.
  auto [identity, perr] = protectWindowsData(encodeConfigJSON(c), ProtectScope::kMachine);
  if (perr) return perr;

  SharedConfig s;
  s.version = 1;
  s.machineID = machineID;
  s.sourceRoot = root;
  s.settings = sharedSettings(c);
  s.identity = std::move(identity);
  // Every other member must be set by now; a later change would make the file fail its own check.
  auto [sum, cerr] = checksum(s);
  if (cerr) return cerr;
  s.checksum = sum;
  return {encodeSharedConfigJSON(s), Error()};
}

Result<Config> decodeSharedConfig(std::string_view bytes) {
  auto [machineID, err] = currentMachineID();
  if (err) return errorw("read Windows machine identity: %w", err);
  return decodeSharedConfigForMachine(bytes, machineID);
}

Result<Config> decodeSharedConfigForMachine(std::string_view bytes, std::string_view machineID) {
  auto [s, err] = decodeSharedConfigJSON(bytes);
  if (err) return err;
  auto [sum, cerr] = checksum(s);
  if (cerr) return cerr;
  // All these tests come before any decryption, and they share one error whichever of them fails.
  if (s.version != 1 || s.sourceRoot.empty() || s.identity.empty() ||
      !isLowerHex(s.machineID, 64) || s.checksum != sum) {
    return damaged();
  }

  // The argument only chooses the branch. Decryption depends on the machine this runs on, not on
  // the identifier passed in.
  if (s.machineID == machineID) {
    auto [plain, perr] = unprotectWindowsData(s.identity);
    if (perr) {
      // Fails rather than falling back to the plain settings, which would yield a record without
      // token or device number.
      return errorw("cannot decrypt this PC's identity; credentials were not replaced: %w", perr);
    }
    auto [c, derr] = decodeConfigJSON(plain);
    if (derr) return derr;
    return validateConfig(c);
  }

  // Written on another installation: the settings travel, the identity does not.
  Config c = sharedSettings(s.settings);
  c.foreignMachine = true;
  return validateConfig(c);
}

}  // namespace bv
