// The configuration file store: verified replacement with a backup, and the
// refusal to go on when the file is missing but a sibling remains.
#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/protect.h"
#include "config/shared_config.h"
#include "config_fixture.h"
#include "gtest/gtest.h"
#include "support/platform.h"

namespace {

using bvtest::exists;
using bvtest::fullConfig;
using bvtest::readAll;
using bvtest::writeAll;

// The configuration sits two folders below the temporary one, and tests that put a file there by
// hand call mkdirAll first, while saveConfig has to create the folders itself. Members are built
// in declaration order, so machine_ exists before the other two and goes last.
class StoreTest : public ::testing::Test {
 protected:
  // The suffix is added to the whole file name: ".bak" gives config.dpapi.bak, not config.bak.
  std::string sibling(const char* suffix) const { return path_ + suffix; }
  void expectNoSiblings() {
    for (const char* s : {".tmp", ".bak", ".bak.tmp"}) EXPECT_FALSE(exists(sibling(s))) << s;
  }
  // Tests compare this text in full, so a change of wording in the store has to be made here as
  // well.
  std::string remainsAt(const std::string& p) {
    return "configuration is missing but an existing identity record remains at " + p +
           "; restore a verified record before restarting";
  }

  bvtest::MachineIdentity machine_{"store-test-machine"};
  bvtest::TempDir dir_;
  // The initializer calls dir_, so this member must stay declared below it.
  std::string path_ = dir_.file("pc/agent/config.dpapi");
};

TEST_F(StoreTest, FirstSaveCreatesFolderAndLoadsBack) {
  bv::Config c = fullConfig(dir_.path());
  ASSERT_FALSE(bv::saveConfig(path_, c));
  expectNoSiblings();
  auto [got, err] = bv::loadConfig(path_);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(got, c);
  EXPECT_TRUE(bv::json::valid(readAll(path_)));
}

TEST_F(StoreTest, MissingFileWithoutSiblingsIsNotExist) {
  auto [c, err] = bv::loadConfig(path_);
  ASSERT_TRUE(err);
  // A plain absence keeps the not-exist kind. That kind is what separates it from the refusal
  // given when a sibling remains.
  EXPECT_TRUE(bv::is(err, bv::errNotExist())) << err.message();
  EXPECT_FALSE(bv::checkIdentityRecords(path_));
}

TEST_F(StoreTest, MissingFileWithASiblingRefusesLoadAndSave) {
  ASSERT_FALSE(bv::fs::mkdirAll(bv::fs::dirName(path_)));
  // Each suffix is tried alone. The sibling is removed at the end of the round, otherwise the next
  // message could name the wrong file.
  for (const char* suffix : {".tmp", ".bak", ".bak.tmp"}) {
    SCOPED_TRACE(suffix);
    std::string sib = sibling(suffix);
    writeAll(sib, "old identity");

    auto [c, err] = bv::loadConfig(path_);
    EXPECT_EQ(err.message(), remainsAt(sib));
    // If this error counted as not-exist, a caller testing for that kind would take a lost record
    // for a record that never was.
    EXPECT_FALSE(bv::is(err, bv::errNotExist()));

    // Saving is refused as well, although the new configuration is valid. The checks after it show
    // that the refusal neither creates the main file nor touches the sibling.
    EXPECT_EQ(bv::saveConfig(path_, fullConfig()).message(), remainsAt(sib));
    EXPECT_FALSE(exists(path_));
    EXPECT_EQ(readAll(sib), "old identity");
    ASSERT_FALSE(bv::fs::removeFile(sib));
  }
  // Siblings are examined in a fixed order.
  writeAll(sibling(".bak.tmp"), "x");
  // Written after .bak.tmp, yet expected to be the one named, so the order of creation cannot
  // explain the result.
  writeAll(sibling(".tmp"), "x");
  EXPECT_EQ(bv::checkIdentityRecords(path_).message(), remainsAt(sibling(".tmp")));
}

TEST_F(StoreTest, DanglingLinkSiblingCountsAsARecord) {
  BV_SKIP_UNDER_WINE("Windows programs cannot create symbolic links there");
  ASSERT_FALSE(bv::fs::mkdirAll(bv::fs::dirName(path_)));
  std::string sib = sibling(".bak");
  // The link's target does not exist. A check that followed links would find nothing here, so the
  // refusal depends on looking at the link itself.
  if (std::string err = bvtest::makeSymlink("nowhere", sib); !err.empty()) {
    GTEST_SKIP() << "cannot create a symbolic link here: " << err;
  }
  EXPECT_EQ(bv::loadConfig(path_).err.message(), remainsAt(sib));
  EXPECT_EQ(bv::saveConfig(path_, fullConfig()).message(), remainsAt(sib));
  EXPECT_FALSE(exists(path_));
}

TEST_F(StoreTest, SiblingThatCannotBeExaminedIsReported) {
  // Examining fails for another reason than "does not exist".
  std::string p = bv::fs::joinPath(bvtest::uninspectablePath(dir_.path()), "config.dpapi");
  // The message names .tmp because that sibling is examined first. Only the start is compared,
  // since what follows the colon is the underlying reason.
  bv::Error err = bv::checkIdentityRecords(p);
  EXPECT_TRUE(
      bv::hasPrefix(err.message(), "cannot inspect existing identity record " + p + ".tmp: "))
      << err.message();
}

TEST_F(StoreTest, UnverifiableFileIsPreservedUntouched) {
  auto [noise, rerr] = bv::randomBytes(512);
  ASSERT_FALSE(rerr);
  // A real container is needed for the truncated case: its first half begins correctly and then
  // breaks off. An empty file is a case of its own, because it exists and must not be treated as
  // missing.
  std::string good = bv::encodeSharedConfig(path_, fullConfig()).value();
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"random bytes", noise},
      {"empty file", ""},
      {"truncated container", good.substr(0, good.size() / 2)},
      {"damaged container", "{\"format_version\":1}"},
  };
  ASSERT_FALSE(bv::fs::mkdirAll(bv::fs::dirName(path_)));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    writeAll(path_, tc.bytes);
    bv::Error err = bv::saveConfig(path_, fullConfig());
    ASSERT_TRUE(err);
    // Decoding the same bytes directly supplies the expected cause, so this test fixes only the
    // prefix and follows decodeConfig's own wording.
    bv::Error cause = bv::decodeConfig(tc.bytes).err;
    ASSERT_TRUE(cause);
    EXPECT_EQ(err.message(),
              "existing configuration cannot be verified; preserved without replacement: " +
                  cause.message());
    EXPECT_EQ(readAll(path_), tc.bytes);
    expectNoSiblings();
  }
}

TEST_F(StoreTest, SecondSaveKeepsTheFirstAsBackup) {
  bv::Config first = fullConfig(dir_.path());
  ASSERT_FALSE(bv::saveConfig(path_, first));
  std::string before = readAll(path_);

  bv::Config second = first;
  second.ttsVolume = 11;
  second.deviceNumber = "PC-ZZZZ-0000-1111";
  ASSERT_FALSE(bv::saveConfig(path_, second));
  // The backup is compared byte for byte: it is the earlier file itself, not a new encoding of the
  // same configuration.
  EXPECT_EQ(readAll(sibling(".bak")), before);
  EXPECT_NE(readAll(path_), before);
  EXPECT_FALSE(exists(sibling(".tmp")));
  EXPECT_FALSE(exists(sibling(".bak.tmp")));
  EXPECT_EQ(bv::loadConfig(path_).value(), second);

  // Leftovers of an interrupted save are simply overwritten.
  std::string middle = readAll(path_);
  // These siblings do not block the save because the main file is present; the refusal applies
  // only when it is missing.
  writeAll(sibling(".tmp"), "partial");
  writeAll(sibling(".bak.tmp"), "partial");
  bv::Config third = second;
  third.active = false;
  ASSERT_FALSE(bv::saveConfig(path_, third));
  // Only one earlier generation is kept: the backup now holds the second save, and the first is
  // gone.
  EXPECT_EQ(readAll(sibling(".bak")), middle);
  EXPECT_FALSE(exists(sibling(".tmp")));
  EXPECT_FALSE(exists(sibling(".bak.tmp")));
  EXPECT_EQ(bv::loadConfig(path_).value(), third);
}

TEST_F(StoreTest, LegacyBlobLoadsAndIsConvertedByTheNextSave) {
  bv::Config c = fullConfig(dir_.path());
  c.standalone = false;  // a paired legacy PC
  c.agentID = "legacy-agent-7";
  for (bv::ProtectScope scope : {bv::ProtectScope::kUser, bv::ProtectScope::kMachine}) {
    SCOPED_TRACE(scope == bv::ProtectScope::kMachine ? "machine scope" : "user scope");
    auto [legacy, perr] = bv::protectWindowsData(bv::encodeConfigJSON(c), scope);
    ASSERT_FALSE(perr) << perr.message();
    ASSERT_FALSE(bv::fs::mkdirAll(bv::fs::dirName(path_)));
    writeAll(path_, legacy);
    // Clears what the previous round's save left, so the backup read below belongs to this round.
    // Results are ignored because in the first round there is nothing to remove.
    for (const char* s : {".bak", ".tmp", ".bak.tmp"}) bv::fs::removeFile(sibling(s));

    auto [got, err] = bv::loadConfig(path_);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(got, c);

    ASSERT_FALSE(bv::saveConfig(path_, got));
    // The old blob survives unchanged as the backup, while the main file becomes the JSON
    // container.
    EXPECT_EQ(readAll(sibling(".bak")), legacy);
    std::string now = readAll(path_);
    EXPECT_TRUE(bv::json::valid(now));
    EXPECT_EQ(bv::decodeSharedConfig(now).value(), c);
  }

  // A legacy blob is validated like any record.
  bv::Config bad = fullConfig(dir_.path());
  // One character less makes the token invalid, but the blob is still protected correctly. The
  // error therefore comes from checking the decoded record, not from opening it.
  bad.token.pop_back();
  writeAll(path_, bv::protectWindowsData(bv::encodeConfigJSON(bad), bv::ProtectScope::kUser).value());
  EXPECT_EQ(bv::loadConfig(path_).err.message(),
            "standalone identity is invalid; existing credentials were not replaced");
}

TEST_F(StoreTest, WriteAtomicReplacesThroughTmp) {
  std::string target = dir_.file("data/tracks/names.json");
  ASSERT_FALSE(bv::writeAtomic(target, "one"));
  ASSERT_FALSE(bv::writeAtomic(target, "two"));
  EXPECT_EQ(readAll(target), "two");
  EXPECT_FALSE(exists(target + ".tmp"));

  // The rename fails (a non-empty folder stands at the path): the error comes
  // back and the temporary file goes.
  std::string folder = dir_.file("busy");
  ASSERT_FALSE(bv::fs::mkdirAll(folder + "/inside"));
  bv::Error err = bv::writeAtomic(folder, "x");
  // The prefix shows that the temporary file had been written and that the last step, the rename,
  // was the one that failed.
  EXPECT_TRUE(bv::hasPrefix(err.message(), "rename ")) << err.message();
  EXPECT_FALSE(exists(folder + ".tmp"));
}

}  // namespace
