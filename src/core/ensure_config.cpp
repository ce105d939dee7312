#include "core/ensure_config.h"

#include "audio/audio.h"
#include "base/url.h"
#include "config/config_migration.h"
#include "config/portable_settings.h"
#include "core/defaults.h"

namespace bv {

Result<Config> ensureConfig(const std::string& path, const std::string& server) {
  auto [loaded, err] = loadConfig(path);
  if (err) {
    if (!is(err, errNotExist())) return err;
    auto [origin, originErr] = normalizeOrigin(server.empty() ? kDefaultServerOrigin : server);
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
  if (!server.empty()) {
    return Error::make(
        "--server is only allowed before the first configuration; use --setup "
        "to change settings");
  }
  if (loaded.foreignMachine) return provisionCopiedConfig(path, loaded);
  return {loaded, Error()};
}

}  // namespace bv
