// Installations that are moved or copied, older configurations migrated into
// place, and the settings file that travels with the data folder.
#include <filesystem>
#include <map>

#include "base/fs.h"
#include "base/strings.h"
#include "config/config_fixture.h"
#include "config/config_migration.h"
#include "config/portable_settings.h"
#include "gtest/gtest.h"
#include "support/platform.h"

namespace bv {
namespace {

namespace stdfs = std::filesystem;
using bvtest::MachineIdentity;
using bvtest::TempDir;

// Every file below root with its content, to see that nothing changed.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto& e : stdfs::recursive_directory_iterator(root)) {
    // Only regular files enter the map, so a comparison shows files added, removed or changed, but
    // not an empty folder.
    if (e.is_regular_file()) out[e.path().string()] = bvtest::readAll(e.path().string());
  }
  return out;
}

// Both folders are placed below root, as in an installation that keeps its data beside its
// configuration. The tests rely on this when the root changes.
Config recordIn(const std::string& root) {
  Config c = bvtest::fullConfig(root);
  c.dataDir = fs::joinPath(root, "data");
  c.mediaDir = fs::joinPath(root, "data/media");
  return c;
}

// The moved record still names folders below the old root, so loading it from the new place forces
// a decision about each path. One machine identity spans the save and the load, which leaves the
// folder as the only difference.
class MovedInstallation : public ::testing::Test {
 protected:
  // Saves a record at <dir>/<from>/config.dpapi, then moves the folder.
  Result<Config> moveAndLoad(const std::string& from, const std::string& to,
                             const std::function<void(Config&)>& edit = nullptr) {
    std::string oldRoot = dir.file(from);
    stdfs::create_directories(oldRoot);
    Config c = recordIn(oldRoot);
    // The edit runs after the defaults are set and before the save, so a test can override any
    // field that gets stored.
    if (edit) edit(c);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns a Result.
    EXPECT_FALSE(saveConfig(fs::joinPath(oldRoot, "config.dpapi"), c));
    stdfs::rename(oldRoot, dir.file(to));
    return loadConfig(fs::joinPath(dir.file(to), "config.dpapi"));
  }

  MachineIdentity machine{"machine-a"};
  TempDir dir;
};

TEST_F(MovedInstallation, FoldersFollowTheMove) {
  auto [c, err] = moveAndLoad("old", "new");
  ASSERT_FALSE(err) << err.message();
  // A record saved with <dir>/old/data must load as <dir>/new/data, and the media folder changes
  // in the same way. The agent's identity stays as it was.
  EXPECT_EQ(c.dataDir, fs::joinPath(dir.file("new"), "data"));
  EXPECT_EQ(c.mediaDir, fs::joinPath(dir.file("new"), "data/media"));
  EXPECT_EQ(c.agentID, bvtest::kAgentHex);
}

TEST_F(MovedInstallation, AFolderOutsideTheOldRootStopsTheLoad) {
  // This path is beside the old root, not below it, so no place under the new root corresponds to
  // it. The media folder is still inside, which shows that one outside path is enough to stop the
  // load.
  std::string outside = dir.file("elsewhere/data");
  auto [c, err] = moveAndLoad("old", "new", [&](Config& c) { c.dataDir = outside; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "data path " + bv::quote(outside) +
                               " is outside the copied installation; move it explicitly before "
                               "using this folder");
}

TEST_F(MovedInstallation, ARootDifferingOnlyInLetterCaseIsNotRelocated) {
  auto [c, err] = moveAndLoad("Install", "install");
  ASSERT_FALSE(err) << err.message();
  // The load succeeds, but the stored path keeps the spelling "Install" and is not rewritten to
  // the new one.
  EXPECT_EQ(c.dataDir, fs::joinPath(dir.file("Install"), "data"));
}

class Migration : public ::testing::Test {
 protected:
  void SetUp() override {
    legacyPath = fs::joinPath(legacy.path(), "config.dpapi");
    Config c = recordIn(legacy.path());
    // This number marks the legacy record, so later checks can tell which source a migrated
    // configuration came from.
    c.deviceNumber = "PC-AAAA-BBBB-CCCC";
    ASSERT_FALSE(saveConfig(legacyPath, c));
    stdfs::create_directories(legacy.file("data/tracks"));
    stdfs::create_directories(legacy.file("data/media/Music/sub"));
    bvtest::writeAll(legacy.file("data/tracks/track1.mp3"), "voice one");
    bvtest::writeAll(legacy.file("data/track-names.json"), "{\"1\":\"hello\"}");
    bvtest::writeAll(legacy.file("data/media/Music/sub/a.mp3"), "music a");
    // Only the name is set here. The target has no configuration yet, which is the state in which
    // a migration does its work.
    path = fs::joinPath(target.path(), "config.dpapi");
  }

  MachineIdentity machine{"machine-a"};
  TempDir legacy, target;
  std::string legacyPath, path;
};

TEST_F(Migration, CopiesEverythingOnceAndLeavesTheSourceAlone) {
  auto before = snapshot(legacy.path());
  ASSERT_FALSE(migrateLegacyConfig(path, legacyPath));
  EXPECT_EQ(snapshot(legacy.path()), before);

  auto [c, err] = loadConfig(path);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(c.deviceNumber, "PC-AAAA-BBBB-CCCC");
  // The data folder is set to the default of the new location. Had the legacy path been kept, the
  // migrated installation would go on using the old files.
  EXPECT_EQ(c.dataDir, defaultDataDir(path));
  EXPECT_EQ(bvtest::readAll(target.file("data/tracks/track1.mp3")), "voice one");
  EXPECT_EQ(bvtest::readAll(target.file("data/media/Music/sub/a.mp3")), "music a");
  EXPECT_EQ(bvtest::readAll(target.file("data/track-names.json")), "{\"1\":\"hello\"}");

  // Once P exists nothing more happens, even with a conflicting file.
  bvtest::writeAll(target.file("data/tracks/track1.mp3"), "changed");
  // Success is the point here: with no configuration in place, the same changed file would be
  // reported as a conflict, as the next test shows.
  EXPECT_FALSE(migrateLegacyConfig(path, legacyPath));
}

TEST_F(Migration, RunsAgainOverIdenticalFilesAndStopsAtADifferentOne) {
  // The second call finds every file already there with the same content and must accept it. The
  // migration after it meets the same files again, as it would when resuming after an
  // interruption.
  ASSERT_FALSE(copyLegacyFolder(legacy.file("data"), target.file("data")));
  ASSERT_FALSE(copyLegacyFolder(legacy.file("data"), target.file("data")));
  ASSERT_FALSE(migrateLegacyConfig(path, legacyPath));

  stdfs::remove(path);
  // The backup has to go along with the main file. A sibling left alone makes loading and saving
  // refuse, and that would hide the conflict this test is after.
  stdfs::remove(path + ".bak");
  std::string changed = target.file("data/media/Music/sub/a.mp3");
  bvtest::writeAll(changed, "other music");
  Error err = migrateLegacyConfig(path, legacyPath);
  ASSERT_TRUE(err);
  // The media folder lies inside the data folder, so the data step meets it.
  EXPECT_EQ(
      err.message(),
      "migrate PC data without replacing existing files: migration file conflict: " + changed);
  // A failed data step leaves no configuration behind. Its presence ends the migration for good,
  // so it may appear only after the data has been copied.
  EXPECT_FALSE(bvtest::exists(path));
}

TEST_F(Migration, RefusesLinksAndADestinationInsideTheSource) {
  BV_SKIP_UNDER_WINE("Windows programs cannot create symbolic links there");
  // The link points back to the legacy root, which contains the link itself, so a copy that
  // followed it would never come to an end.
  if (std::string e = bvtest::makeSymlink(legacy.path(), legacy.file("data/media/link"));
      !e.empty()) {
    GTEST_SKIP() << "cannot create a symbolic link here: " << e;
  }
  Error err = migrateLegacyConfig(path, legacyPath);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "migrate PC data without replacing existing files: migration does not follow linked "
            "data: " +
                legacy.file("data/media/link"));
  EXPECT_FALSE(bvtest::exists(path));

  // The link is still in the source, yet the destination is what gets refused. A destination
  // inside the source would make the copy meet its own output.
  EXPECT_EQ(copyLegacyFolder(legacy.file("data"), legacy.file("data/inner")).message(),
            "migration destination must not be inside legacy data");
  // A source folder that does not exist counts as nothing to copy, not as a failure.
  EXPECT_FALSE(copyLegacyFolder(legacy.file("missing"), target.file("data")));
}

TEST_F(Migration, ADamagedLegacyFileMustBeRecoveredFirst) {
  bvtest::writeAll(legacyPath, "garbage");
  Error err = migrateLegacyConfig(path, legacyPath);
  ASSERT_TRUE(err);
  // Position 0 means the message starts with this text; the reason that follows is left open.
  EXPECT_EQ(err.message().rfind("legacy configuration must be recovered before migration: ", 0),
            0u);
  // A missing legacy file is no error, unlike a damaged one: there is nothing to migrate and the
  // target stays without a configuration.
  EXPECT_FALSE(migrateLegacyConfig(path, legacy.file("nothing-here.dpapi")));
  EXPECT_FALSE(bvtest::exists(path));
}

TEST_F(Migration, ThePerUserLocationIsAskedForOnlyWhileThereIsNoConfiguration) {
  int asked = 0;
  auto missing = [&asked]() -> Result<std::string> {
    asked++;
    return Error::make("no per-user folder");
  };
  // The error of the callable comes back unchanged. Nothing is remembered from this attempt, so
  // the next call asks again and the count reaches 2.
  Error err = migrateLegacyConfigs(path, missing);
  EXPECT_EQ(err.message(), "no per-user folder");
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(bvtest::exists(path));

  ASSERT_FALSE(migrateLegacyConfigs(path, [&]() -> Result<std::string> {
    asked++;
    return {legacyPath, Error()};
  }));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(loadConfig(path).value().deviceNumber, "PC-AAAA-BBBB-CCCC");

  // The configuration is in place: the start no longer needs the location.
  EXPECT_FALSE(migrateLegacyConfigs(path, missing));
  // The callable would also have returned an error, so the success above and the unchanged count
  // both show that it was not called.
  EXPECT_EQ(asked, 2);
}

TEST_F(Migration, AFileOfTheOlderLayoutComesFirstAndEndsTheSearch) {
  Config older = recordIn(target.path());
  older.deviceNumber = "PC-DDDD-EEEE-FFFF";
  // The older layout keeps the configuration inside the data folder of the same installation. The
  // per-user legacy record exists too, with a different device number, so the final check shows
  // which one was taken.
  ASSERT_FALSE(saveConfig(target.file("data/config.dpapi"), older));
  int asked = 0;
  ASSERT_FALSE(migrateLegacyConfigs(path, [&asked]() -> Result<std::string> {
    asked++;
    return Error::make("no per-user folder");
  }));
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(loadConfig(path).value().deviceNumber, "PC-DDDD-EEEE-FFFF");
}

TEST(PortableSettings, LoadTable) {
  TempDir dir;
  Config base = recordIn(dir.path());
  std::string file = fs::joinPath(base.dataDir, "settings.json");
  // The rows fail at different stages: some are not a single JSON object, some have a wrong member
  // or type, and some are well formed but hold refused values, such as a window from 300 to 300.
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::string wantErr;  // "" = success
  } cases[] = {
      {"missing file", nullptr, ""},
      {"only tts_vol", R"({"tts_vol": 30})", ""},
      {"extra member", R"({"tts_vol": 30, "volume": 5})",
       "invalid portable settings " + file + ": json: unknown member \"volume\""},
      {"wrong type", R"({"tts_vol": "30"})", "invalid portable settings " + file + ": "},
      {"two objects", R"({"tts_vol": 30} {})",
       "portable settings " + file + " must contain one JSON object"},
      {"trailing text", R"({"tts_vol": 30} x)",
       "portable settings " + file + " must contain one JSON object"},
      {"equal minutes", R"({"start_minute": 300, "end_minute": 300})",
       "portable settings " + file + " contain unsupported values"},
      {"version 2", R"({"format_version": 2})",
       "portable settings " + file + " contain unsupported values"},
      {"negative duck", R"({"duck_vol": -1})",
       "portable settings " + file + " contain unsupported values"},
      {"empty file", "", "portable settings " + file + " must be a JSON object"},
      {"array", "[1]", "portable settings " + file + " must be a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the folder in every round keeps one row's file from reaching the next, and the
    // missing-file row really has none.
    stdfs::remove_all(base.dataDir);
    // A null pointer and an empty string differ here: the first writes no file and succeeds, the
    // second writes an empty file and must fail.
    if (c.content) {
      stdfs::create_directories(base.dataDir);
      bvtest::writeAll(file, c.content);
    }
    auto [got, err] = loadPortableSettings(base);
    if (c.wantErr.empty()) {
      ASSERT_FALSE(err) << err.message();
      Config want = base;
      // The row is recognised by its name, so renaming it in the table means changing this line
      // too. The other fields must equal the base.
      if (std::string(c.name) == "only tts_vol") want.ttsVolume = 30;
      EXPECT_EQ(got, want);
    } else {
      ASSERT_TRUE(err);
      // Only as many characters as wantErr has are compared, which lets the wrong-type row end at
      // the colon and leave the JSON reader's wording open.
      EXPECT_EQ(err.message().substr(0, c.wantErr.size()), c.wantErr);
    }
  }
  // With no data folder there is nowhere to look for the file, and the configuration comes back
  // unchanged.
  Config noData = base;
  noData.dataDir.clear();
  EXPECT_EQ(loadPortableSettings(noData).value(), noData);
}

TEST(PortableSettings, SavedBesideEverySaveAndAppliedAtLoad) {
  MachineIdentity machine("machine-a");
  TempDir dir;
  std::string path = dir.file("config.dpapi");
  Config c = recordIn(dir.path());
  ASSERT_FALSE(saveConfig(path, c));
  // The whole text is compared, so member order, the indent of two spaces and the absence of a
  // final newline are all part of the expected format.
  EXPECT_EQ(bvtest::readAll(dir.file("data/settings.json")),
            "{\n  \"format_version\": 1,\n  \"start_minute\": 240,\n  \"end_minute\": 300,\n"
            "  \"tts_vol\": 80,\n  \"mp3_vol\": 70,\n  \"duck_vol\": 128,\n  \"wn_volume\": 100,\n"
            "  \"wn2_volume\": 90\n}");
  EXPECT_FALSE(bvtest::exists(dir.file("data/settings.json.tmp")));

  // The file's values override the configuration's at the next load.
  bvtest::writeAll(dir.file("data/settings.json"), R"({"mp3_vol": 12})");
  auto [loaded, err] = loadConfig(path);
  ASSERT_FALSE(err) << err.message();
  // The configuration was saved with 70 and the file says 12, so the file wins. It does not
  // mention the speech volume, which stays at 80.
  EXPECT_EQ(loaded.musicVolume, 12);
  EXPECT_EQ(loaded.ttsVolume, 80);
}

}  // namespace
}  // namespace bv
