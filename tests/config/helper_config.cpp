// Configuration modes of the test helper.
//
// config-save-loop MACHINE_ID_FILE CONFIG_PATH: loads the configuration and
// saves it again and again with changing volumes until killed (or for at
// most 30 seconds), printing "saving" before the first save and "saved"
// after each. Exits 1 with the error on the first failed load or save.
//
// config-migrate MACHINE_ID_FILE CONFIG_PATH LEGACY_PATH: migrates the legacy
// configuration into CONFIG_PATH; exits 1 with the error when that fails.
#include <chrono>
#include <cstdio>

#include "config/config.h"
#include "config/config_migration.h"
#include "config/machine_id.h"
#include "support/helper.h"
#include "support/machine_id_file.h"

namespace {

int saveLoop(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: config-save-loop MACHINE_ID_FILE CONFIG_PATH\n");
    return 64;
  }
  bvtest::useMachineIdFile(args[0]);
  const std::string& path = args[1];
  auto [cfg, err] = bv::loadConfig(path);
  if (err) {
    std::fprintf(stderr, "load: %s\n", err.message().c_str());
    return 1;
  }
  // Tells the test that saving starts now.
  std::printf("saving\n");
  std::fflush(stdout);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = cfg.ttsVolume + 1; std::chrono::steady_clock::now() < deadline; ++i) {
    cfg.ttsVolume = i % 101;
    cfg.musicVolume = (i * 7) % 101;
    cfg.duckVolume = (i * 13) % 256;
    cfg.wnVolume = (i * 3) % 101;
    if (bv::Error e = bv::saveConfig(path, cfg)) {
      std::fprintf(stderr, "save: %s\n", e.message().c_str());
      return 1;
    }
    std::printf("saved\n");
    std::fflush(stdout);
  }
  return 0;
}

int migrate(const std::vector<std::string>& args) {
  if (args.size() != 3) {
    std::fprintf(stderr, "usage: config-migrate MACHINE_ID_FILE CONFIG_PATH LEGACY_PATH\n");
    return 64;
  }
  bvtest::useMachineIdFile(args[0]);
  if (bv::Error e = bv::migrateLegacyConfig(args[1], args[2])) {
    std::fprintf(stderr, "migrate: %s\n", e.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

BV_HELPER_MODE("config-save-loop", saveLoop);
BV_HELPER_MODE("config-migrate", migrate);
