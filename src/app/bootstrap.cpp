/*
 * Loads the configuration, or builds and saves a first one when loading reports that none exists.
 * A server origin counts only in that first case, and a loaded configuration marked as foreign
 * goes through provisionCopiedConfig.
 */
#include "app/bootstrap.h"

#include "app/origin.h"
#include "config/config_migration.h"
#include "config/portable_settings.h"

namespace bv {

Result<Config> ensureConfig(const std::string& path, const std::string& server) {
  auto [loaded, err] = loadConfig(path);
  if (err) {
    // Any other load error goes back to the caller, so an existing but unreadable configuration is
    // not replaced by a new identity.
    if (!is(err, errNotExist())) return {{}, err};
    auto [origin, originErr] = normalizeOrigin(server.empty() ? kDefaultServerOrigin : server);
    if (originErr) return {{}, originErr};
    auto [identity, identityErr] = drawInstallationIdentity();
    if (identityErr) return {{}, identityErr};
    Config c;
    c.serverURL = origin;
    c.agentID = identity.agentID;
    c.token = identity.token;
    c.standalone = true;
    c.active = false;
    c.startMinute = 240;
    c.endMinute = 300;
    c.ttsVolume = 80;
    c.musicVolume = 70;
    c.duckVolume = 128;
    c.wnVolume = 100;
    c.wn2Volume = 100;
    c.dataDir = defaultDataDir(path);
    c.mediaDir = defaultMediaDir(path);
    auto [withSettings, settingsErr] = loadPortableSettings(c);
    if (settingsErr) return {{}, settingsErr};
    // Saved before it is returned: a caller that gets a configuration knows its identity was
    // stored.
    if (Error saveErr = saveConfig(path, withSettings)) return {{}, saveErr};
    return {withSettings, Error()};
  }
  if (!server.empty()) {
    return {{},
            Error::make("--server is only allowed before the first configuration; use --setup "
                        "to change settings")};
  }
  if (loaded.foreignMachine) return provisionCopiedConfig(path, loaded);
  return {loaded, Error()};
}

}  // namespace bv
