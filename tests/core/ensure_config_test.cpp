// The configuration an agent starts with: the first one, a copied one with a
// fresh identity, the settings file taken over.
#include "core/ensure_config.h"

#include <filesystem>

#include "base/fs.h"
#include "config/config_fixture.h"
#include "config/portable_settings.h"
#include "gtest/gtest.h"
#include "support/platform.h"

namespace bv {
namespace {

namespace stdfs = std::filesystem;
using bvtest::MachineIdentity;
using bvtest::TempDir;

Config recordIn(const std::string& root) {
  Config c = bvtest::fullConfig(root);
  c.dataDir = fs::joinPath(root, "data");
  c.mediaDir = fs::joinPath(root, "data/media");
  return c;
}

TEST(CopiedInstallation, GetsANewIdentityAndKeepsItsSettings) {
  MachineIdentity machine("machine-a");
  TempDir dir;
  std::string path = dir.file("config.dpapi");
  Config original = recordIn(dir.path());
  ASSERT_FALSE(saveConfig(path, original));
  std::string copiedBytes = bvtest::readAll(path);

  machine.set("machine-b");  // the folder now lies on another installation
  auto [foreign, loadErr] = loadConfig(path);
  ASSERT_FALSE(loadErr) << loadErr.message();
  EXPECT_TRUE(foreign.foreignMachine);
  EXPECT_EQ(foreign.dataDir, defaultDataDir(path));

  auto [fresh, err] = ensureConfig(path, "");
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(fresh.foreignMachine);
  EXPECT_NE(fresh.agentID, original.agentID);
  EXPECT_NE(fresh.token, original.token);
  EXPECT_TRUE(fresh.deviceNumber.empty());
  EXPECT_FALSE(fresh.active);
  EXPECT_EQ(fresh.serverURL, original.serverURL);
  EXPECT_EQ(fresh.wn2Volume, original.wn2Volume);
  EXPECT_EQ(fresh.endMinute, original.endMinute);
  EXPECT_EQ(fresh.updatePublicKey, original.updatePublicKey);
  EXPECT_EQ(bvtest::readAll(path + ".bak"), copiedBytes);

  // The next start keeps the new identity.
  auto [again, againErr] = ensureConfig(path, "");
  ASSERT_FALSE(againErr) << againErr.message();
  EXPECT_EQ(again.agentID, fresh.agentID);
  EXPECT_EQ(again.token, fresh.token);
}

TEST(PortableSettings, AFirstConfigurationTakesOverAnExistingFile) {
  TempDir dir;
  stdfs::create_directories(dir.file("data"));
  bvtest::writeAll(dir.file("data/settings.json"), R"({"wn_volume": 33, "start_minute": 10})");
  auto [c, err] = ensureConfig(dir.file("config.dpapi"), "https://example.com");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(c.wnVolume, 33);
  EXPECT_EQ(c.startMinute, 10);
  EXPECT_EQ(loadConfig(dir.file("config.dpapi")).value.wnVolume, 33);
}

// An origin that cannot be used is refused before anything is written: a
// later start must not find a configuration that fails every time.
TEST(FirstConfiguration, ARefusedOriginWritesNothing) {
  const char* origins[] = {
      "http://example.com",
      "https://localhost:0",
      "https://localhost:65536",
      "https://localhost:99999999999",
  };
  for (const char* origin : origins) {
    SCOPED_TRACE(origin);
    TempDir dir;
    std::string path = dir.file("config.dpapi");
    auto [c, err] = ensureConfig(path, origin);
    ASSERT_TRUE(err) << "accepted as " << c.serverURL;
    EXPECT_EQ(err.message(), "enter an HTTPS server origin");
    auto [entries, listErr] = fs::listDir(dir.path());
    ASSERT_FALSE(listErr) << listErr.message();
    EXPECT_TRUE(entries.empty()) << entries.front().name;
  }
  TempDir dir;
  auto [c, err] = ensureConfig(dir.file("config.dpapi"), "https://localhost:65535");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(c.serverURL, "https://localhost:65535");
}

}  // namespace
}  // namespace bv
