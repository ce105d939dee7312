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
  EXPECT_EQ(loadConfig(dir.file("config.dpapi")).value().wnVolume, 33);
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
    EXPECT_EQ(err.message(), "--server: enter an HTTPS server origin");
    auto [entries, listErr] = fs::listDir(dir.path());
    ASSERT_FALSE(listErr) << listErr.message();
    EXPECT_TRUE(entries.empty()) << entries.front().name;
  }
  TempDir dir;
  auto [c, err] = ensureConfig(dir.file("config.dpapi"), "https://localhost:65535");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(c.serverURL, "https://localhost:65535");
}

// The first start's origin: --server, else the installer's file beside the
// executable, else the build's own; the first one present wins, and a bad
// value there is refused (naming where it came from) rather than passed over.
TEST(FirstConfiguration, TheOriginComesFromTheFirstSourcePresent) {
  constexpr const char* kNoFile = nullptr;
  struct Case {
    const char* name;
    const char* server;
    const char* file;  // the installer file's bytes; kNoFile: no file
    const char* builtin;
    const char* origin;  // the stored origin; empty: refused
    const char* error;   // the refusal, with "FILE" for the file's path
  } cases[] = {
      {"--server wins", "https://cli.example:8443/", "https://file.example",
       "https://built.example", "https://cli.example:8443", ""},
      {"the file beats the build", "", "https://file.example\r\n", "https://built.example",
       "https://file.example", ""},
      {"the file without a line end", "", "https://file.example:9443", "",
       "https://file.example:9443", ""},
      {"a byte order mark and spaces", "", "\xEF\xBB\xBF  https://file.example/ \n", "",
       "https://file.example", ""},
      {"an empty file counts as none", "", " \r\n", "https://built.example",
       "https://built.example", ""},
      {"no file: the build's", "", kNoFile, "https://built.example", "https://built.example", ""},
      {"--server refused", "http://cli.example", "https://file.example", "", "",
       "--server: enter an HTTPS server origin"},
      {"the file refused, not passed over", "", "http://file.example", "https://built.example", "",
       "FILE: enter an HTTPS server origin"},
      {"the file with a path", "", "https://file.example/app", "", "",
       "FILE: enter an HTTPS server origin"},
      {"two lines in the file", "", "https://a.example\nhttps://b.example\n", "", "",
       "FILE: enter an HTTPS server origin"},
      {"none of the three", "", kNoFile, "", "",
       "no server address is configured: start BELLVANE PC once with --server "
       "https://<server address>, or install it again with /SERVER=https://<server address>. "
       "Nothing was changed"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir, beside;
    std::string path = dir.file("config.dpapi");
    OriginSources sources{tc.server, beside.file("server-origin.txt"), tc.builtin};
    if (tc.file != kNoFile) bvtest::writeAll(sources.installerFile, tc.file);
    auto [c, err] = ensureConfig(path, sources);
    if (*tc.origin != 0) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(c.serverURL, tc.origin);
      EXPECT_EQ(loadConfig(path).value().serverURL, tc.origin);
      continue;
    }
    ASSERT_TRUE(err) << "accepted as " << c.serverURL;
    std::string want = tc.error;
    if (want.starts_with("FILE")) want.replace(0, 4, sources.installerFile);
    EXPECT_EQ(err.message(), want);
    // Nothing written, and the installer's file left as it was.
    auto [entries, listErr] = fs::listDir(dir.path());
    ASSERT_FALSE(listErr) << listErr.message();
    EXPECT_TRUE(entries.empty()) << entries.front().name;
    if (tc.file != kNoFile) {
      EXPECT_EQ(bvtest::readAll(sources.installerFile), tc.file);
    }
  }
}

// Once a configuration exists none of the sources is read: a broken
// installer file or a missing build origin no longer matter.
TEST(FirstConfiguration, AnExistingConfigurationReadsNoSource) {
  TempDir dir, beside;
  std::string path = dir.file("config.dpapi");
  OriginSources first{"", beside.file("server-origin.txt"), ""};
  bvtest::writeAll(first.installerFile, "https://file.example\n");
  auto [c, err] = ensureConfig(path, first);
  ASSERT_FALSE(err) << err.message();
  std::string bytes = bvtest::readAll(path);

  bvtest::writeAll(first.installerFile, "http://changed.example\n");
  OriginSources later{"", first.installerFile, "https://built.example"};
  auto [again, againErr] = ensureConfig(path, later);
  ASSERT_FALSE(againErr) << againErr.message();
  EXPECT_EQ(again.serverURL, "https://file.example");
  EXPECT_EQ(again.agentID, c.agentID);
  EXPECT_EQ(bvtest::readAll(path), bytes);
}

}  // namespace
}  // namespace bv
