#include "core/ensure_config.h"

#include "audio/audio.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/url.h"
#include "config/config_migration.h"
#include "config/portable_settings.h"
#include "core/defaults.h"

namespace bv {

namespace {

// One source's value as an HTTPS origin; a refusal names the source.
Result<std::string> originFrom(const std::string& value, const std::string& source) {
  auto [origin, err] = normalizeOrigin(value);
  if (err) return wrap(source, err);
  return {origin, Error()};
}

// The origin of a first start, from the first source present; a value that
// is not an HTTPS origin names where it came from.
Result<std::string> firstOrigin(const OriginSources& origins) {
  if (!origins.server.empty()) return originFrom(origins.server, "--server");
  if (!origins.installerFile.empty()) {
    auto [text, readErr] = fs::readFile(origins.installerFile);
    if (readErr && !is(readErr, errNotExist())) return readErr;
    // Leading and trailing white space (the line end) and a UTF-8 byte
    // order mark that an editor may have added are not part of the value.
    std::string_view line = text;
    if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    std::string value = trimSpace(line);
    if (!value.empty()) return originFrom(value, origins.installerFile);
  }
  if (!origins.builtin.empty()) {
    return originFrom(origins.builtin, "the server origin built into this program");
  }
  return Error::make(
      "no server address is configured: start BELLVANE PC once with --server "
      "https://<server address>, or install it again with /SERVER=https://<server address>. "
      "Nothing was changed");
}

}  // namespace

OriginSources originSources(const std::string& server) {
  OriginSources s;
  s.server = server;
  auto [exe, err] = fs::executablePath();
  if (!err && !exe.empty()) {
    s.installerFile = fs::joinPath(fs::dirName(exe), std::string(kInstallerOriginFile));
  }
  s.builtin = builtinServerOrigin();
  return s;
}

Result<Config> ensureConfig(const std::string& path, const std::string& server) {
  return ensureConfig(path, originSources(server));
}

Result<Config> ensureConfig(const std::string& path, const OriginSources& origins) {
  auto [loaded, err] = loadConfig(path);
  if (err) {
    if (!is(err, errNotExist())) return err;
    auto [origin, originErr] = firstOrigin(origins);
    if (originErr) return originErr;
    auto [identity, identityErr] = drawInstallationIdentity();
    if (identityErr) return identityErr;
    Config c;
    c.serverURL = origin;
    c.agentID = identity.agentID;
    c.token = identity.token;
    c.standalone = true;
    c.active = false;
    c.startMinute = 240;
    c.endMinute = 300;
    c.ttsVolume = static_cast<int>(kDefaultVolumes.tts);
    c.musicVolume = static_cast<int>(kDefaultVolumes.music);
    c.duckVolume = static_cast<int>(kDefaultVolumes.duck);
    c.wnVolume = static_cast<int>(kDefaultVolumes.wn);
    c.wn2Volume = static_cast<int>(kDefaultVolumes.wn2);
    c.dataDir = defaultDataDir(path);
    c.mediaDir = defaultMediaDir(path);
    auto [withSettings, settingsErr] = loadPortableSettings(c);
    if (settingsErr) return settingsErr;
    if (Error saveErr = saveConfig(path, withSettings)) return saveErr;
    return {withSettings, Error()};
  }
  if (!origins.server.empty()) {
    return Error::make(
        "--server is only allowed before the first configuration; use --setup "
        "to change settings");
  }
  if (loaded.foreignMachine) return provisionCopiedConfig(path, loaded);
  return {loaded, Error()};
}

}  // namespace bv
