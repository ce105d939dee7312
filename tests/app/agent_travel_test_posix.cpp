// The real executable started on configurations that travelled: a folder
// copied from another machine, and older configurations migrated into place.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "config/config.h"
#include "config/machine_id.h"
#include "gtest/gtest.h"
#include "support/machine_id_file.h"
#include "support/servers.h"
#include "support/tempdir.h"

namespace bv {
namespace {

// Starts the agent, waits until it runs, stops it with SIGTERM.
void runAgentOnce(const std::string& exe, const std::vector<std::string>& args,
                  const std::string& dataDir, const std::vector<std::string>& env = {}) {
  // A failed ASSERT in here leaves only this helper; the calling test goes on with its own checks.
  bvtest::Child agent(exe, args, env);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // This folder is the sign that the start got far enough. It must not exist beforehand, or the
  // wait ends at once and the signal may come too early.
  while (!fs::isDir(fs::joinPath(dataDir, "media/WhiteNoise"))) {
    ASSERT_TRUE(agent.running()) << agent.errSoFar();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  agent.signal(SIGTERM);
  // SIGTERM would by default kill the process, so exit code 0 shows that the agent caught it and
  // ended normally.
  EXPECT_EQ(agent.wait().exitCode, 0);
}

// A complete record with recognisable values. Callers change the agent ID or data folder where
// they need to tell two sources apart.
Config legacyRecord() {
  Config c;
  c.serverURL = bvtest::kClosedServer;
  c.agentID = std::string(64, 'c');
  c.token = std::string(64, 'd');
  c.deviceNumber = "PC-CCCC-DDDD-EEEE";
  c.standalone = true;
  c.startMinute = 240;
  c.endMinute = 300;
  c.ttsVolume = 61;
  return c;
}

TEST(AgentExecutable, MigratesOlderConfigurationsOnlyIntoTheDefaultPath) {
  namespace stdfs = std::filesystem;
  // The executable is copied because the default configuration lies beside it: each test gets a
  // default path of its own.
  bvtest::TempDir install, home;
  std::string exe = install.file("bellvane-pc");
  stdfs::copy_file(BV_AGENT_EXE, exe);
  // The older layout kept the file inside the data folder beside the
  // executable; the per-user file lies in the roaming folder.
  Config legacy = legacyRecord();
  legacy.dataDir = install.file("data");
  ASSERT_FALSE(saveConfig(install.file("data/config.dpapi"), legacy));
  bvtest::writeAll(install.file("data/track-names.json"), "{}");
  Config perUser = legacyRecord();
  // The two older files differ in their agent ID, 64 times 'c' against 64 times 'e', so the ID
  // found later tells which one was taken.
  perUser.agentID = std::string(64, 'e');
  ASSERT_FALSE(saveConfig(home.file("BellVane/PC/config.dpapi"), perUser));
  // Points the per-user lookup at the test's folder, away from the real settings of whoever runs
  // the tests.
  std::vector<std::string> env = {"XDG_CONFIG_HOME=" + home.path()};

  // Given elsewhere with --config, nothing is migrated: a new identity.
  bvtest::TempDir elsewhere;
  // Both older files are in place during this run, so a migration that ignored --config would show
  // up as one of their IDs.
  runAgentOnce(exe, {"--config", elsewhere.file("config.dpapi"), "--server", bvtest::kClosedServer},
               elsewhere.file("data"), env);
  EXPECT_NE(loadConfig(elsewhere.file("config.dpapi")).value().agentID, legacy.agentID);
  EXPECT_NE(loadConfig(elsewhere.file("config.dpapi")).value().agentID, perUser.agentID);

  // The default path takes the data-folder layout first; the per-user file
  // is then left alone.
  stdfs::remove_all(install.file("data/media"));
  // No arguments, so the agent uses the path beside the executable and takes the server from the
  // migrated record. The media folder is removed first because runAgentOnce waits for it to
  // appear.
  runAgentOnce(exe, {}, install.file("data"), env);
  auto [c, err] = loadConfig(install.file("config.dpapi"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(c.agentID, legacy.agentID);
  EXPECT_EQ(c.deviceNumber, "PC-CCCC-DDDD-EEEE");
  EXPECT_EQ(c.ttsVolume, 61);
  // Migration copies: both older files are still there afterwards, the one that was used and the
  // one that was passed over.
  EXPECT_TRUE(bvtest::exists(install.file("data/config.dpapi")));
  EXPECT_TRUE(bvtest::exists(home.file("BellVane/PC/config.dpapi")));
}

TEST(AgentExecutable, MigratesThePerUserConfiguration) {
  namespace stdfs = std::filesystem;
  bvtest::TempDir install, home;
  std::string exe = install.file("bellvane-pc");
  stdfs::copy_file(BV_AGENT_EXE, exe);
  Config perUser = legacyRecord();
  ASSERT_FALSE(saveConfig(home.file("BellVane/PC/config.dpapi"), perUser));
  // The per-user layout has a data folder of its own; the track in it shows whether the files move
  // along with the settings.
  stdfs::create_directories(home.file("BellVane/PC/data/tracks"));
  bvtest::writeAll(home.file("BellVane/PC/data/tracks/track3.mp3"), "three");
  // The agent is expected to work in the data folder beside the executable, not in the per-user
  // one, so the wait looks there.
  runAgentOnce(exe, {}, install.file("data"), {"XDG_CONFIG_HOME=" + home.path()});
  auto [c, err] = loadConfig(install.file("config.dpapi"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(c.agentID, perUser.agentID);
  EXPECT_EQ(bvtest::readAll(install.file("data/tracks/track3.mp3")), "three");
}

// A configuration bound to another machine keeps its settings but not its identity. Every volume
// has a different value, so a mix-up between two fields would show.
TEST(AgentExecutable, CopiedFolderStartsWithANewIdentity) {
  bvtest::TempDir dir, other;
  std::string path = dir.file("config.dpapi");
  Config copied;
  copied.serverURL = bvtest::kClosedServer;
  copied.agentID = std::string(64, 'a');
  copied.token = std::string(64, 'b');
  copied.deviceNumber = "PC-AAAA-BBBB-CCCC";
  copied.standalone = true;
  copied.active = true;
  copied.startMinute = 100;
  copied.endMinute = 200;
  copied.ttsVolume = 11;
  copied.musicVolume = 22;
  copied.duckVolume = 33;
  copied.wnVolume = 44;
  copied.wn2Volume = 55;
  // Written under another machine's identity.
  bvtest::writeAll(other.file("machine-id"), "another-machine\n");
  // The save has to happen while this other machine ID is in force; that is what makes the file
  // foreign to the agent started below.
  bvtest::useMachineIdFile(other.file("machine-id"));
  ASSERT_FALSE(saveConfig(path, copied));
  bvtest::useMachineIdFile("");
  // Read before the start, because the agent rewrites the file; the backup is compared with these
  // bytes at the end.
  std::string copiedBytes = bvtest::readAll(path);

  bvtest::Child agent(BV_AGENT_EXE, {"--config", path});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::isDir(dir.file("data/media/WhiteNoise"))) {
    ASSERT_TRUE(agent.running()) << agent.errSoFar();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait().exitCode, 0);

  auto [c, err] = loadConfig(path);
  ASSERT_FALSE(err) << err.message();
  // The rewritten file now belongs to this machine. Agent ID and token are new, the device number
  // is empty and the agent is inactive, while the times and volumes carry over.
  EXPECT_FALSE(c.foreignMachine);
  EXPECT_NE(c.agentID, copied.agentID);
  EXPECT_NE(c.token, copied.token);
  EXPECT_EQ(c.deviceNumber, "");
  EXPECT_FALSE(c.active);
  EXPECT_EQ(c.dataDir, defaultDataDir(path));
  EXPECT_EQ(c.startMinute, 100);
  EXPECT_EQ(c.endMinute, 200);
  EXPECT_EQ(c.ttsVolume, 11);
  EXPECT_EQ(c.wn2Volume, 55);
  // The copied file survives byte for byte as the backup, so the replaced identity is not lost.
  EXPECT_EQ(bvtest::readAll(path + ".bak"), copiedBytes);
}

}  // namespace
}  // namespace bv
