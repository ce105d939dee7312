// A legacy migration stopped half-way through a file, the way a power cut or
// a kill stops it: here the system's file-size limit ends the process while
// it writes the copy.
#include <signal.h>

#include <filesystem>
#include <string>

#include "base/fs.h"
#include "base/strings.h"
#include "config/config_fixture.h"
#include "config/config_migration.h"
#include "gtest/gtest.h"

namespace bv {
namespace {

namespace stdfs = std::filesystem;

TEST(InterruptedMigration, ACopyCutShortNeverBlocksTheNextMigration) {
  bvtest::MachineIdentity machine("machine-a");
  bvtest::TempDir legacy, target;
  std::string legacyPath = legacy.file("config.dpapi");
  Config c = bvtest::fullConfig(legacy.path());
  c.dataDir = legacy.file("data");
  c.mediaDir = legacy.file("data/media");
  ASSERT_FALSE(saveConfig(legacyPath, c));
  std::string voice(1 << 20, '\0');
  for (size_t i = 0; i < voice.size(); i++) voice[i] = static_cast<char>(i * 131 % 251);
  stdfs::create_directories(legacy.file("data/tracks"));
  bvtest::writeAll(legacy.file("data/tracks/track1.mp3"), voice);
  std::string path = target.file("config.dpapi");

  // 128 blocks of 512 bytes: the copy of the 1 MiB file is cut at 64 KiB.
  bvtest::ProcessResult cut =
      bvtest::run("/bin/sh", {"-c", "ulimit -f 128 && exec \"$0\" \"$@\"", BV_TEST_HELPER_EXE,
                              "config-migrate", machine.path(), path, legacyPath});
  ASSERT_EQ(cut.signal, SIGXFSZ) << "exit " << cut.exitCode << ": " << cut.err;
  EXPECT_FALSE(bvtest::exists(path));
  EXPECT_FALSE(bvtest::exists(target.file("data/tracks/track1.mp3")))
      << "a partial copy took the file's name";

  ASSERT_FALSE(migrateLegacyConfig(path, legacyPath));
  EXPECT_EQ(bvtest::readAll(target.file("data/tracks/track1.mp3")), voice);
  EXPECT_TRUE(bvtest::exists(path));
  for (const auto& e : stdfs::recursive_directory_iterator(target.path())) {
    EXPECT_FALSE(hasSuffix(e.path().string(), ".migrating")) << e.path();
  }
}

}  // namespace
}  // namespace bv
