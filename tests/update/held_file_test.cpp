// A file held for the updater: what it hashes, renames and starts is the
// file it holds, whatever another process does with the file's name.
#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"
#include "base/fs.h"
#include "support/tempdir.h"
#include "update/install_system.h"
#include "update_folder.h"

namespace bv {
namespace {

using bvtest::exists;
using bvtest::readAll;
using bvtest::writeAll;

TEST(HeldFile, HashesAndRenamesTheFileItHolds) {
  bvtest::TempDir dir;
  std::string from = dir.file("agent.exe.update");
  std::string to = dir.file("agent.exe");
  // Several read pieces, the last a short one.
  std::string bytes(200000, 'p');
  bytes += "end";
  writeAll(from, bytes);
  writeAll(to, "the executable in place");

  auto [held, err] = holdFile(from, true);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(held.path(), from);
  // Each hash reads from the start.
  for (int i = 0; i < 2; i++) {
    auto [digest, hashErr] = held.sha256Hex();
    ASSERT_FALSE(hashErr) << hashErr.message();
    EXPECT_EQ(digest, sha256Hex(bytes));
  }
  Error renamed = held.renameTo(to);
  ASSERT_FALSE(renamed) << renamed.message();
  EXPECT_EQ(held.path(), to);
  held.release();
  EXPECT_EQ(readAll(to), bytes);
  EXPECT_FALSE(exists(from));
}

TEST(HeldFile, OnlyAFileThatIsThereIsHeld) {
  bvtest::TempDir dir;
  auto [missing, missingErr] = holdFile(dir.file("nothing"), true);
  EXPECT_TRUE(is(missingErr, errNotExist())) << missingErr.message();
  ASSERT_FALSE(fs::mkdirAll(dir.file("folder")));
  auto [folder, folderErr] = holdFile(dir.file("folder"), false);
  EXPECT_TRUE(folderErr);
  EXPECT_NE(folderErr.message().find("folder"), std::string::npos) << folderErr.message();
}

// The agent holds its own executable while it copies it, as it runs.
TEST(HeldFile, TheProgramInUseCanBeHeld) {
  auto [self, selfErr] = fs::executablePath();
  ASSERT_FALSE(selfErr) << selfErr.message();
  auto [held, err] = holdFile(self, false);
  ASSERT_FALSE(err) << err.message();
  auto [digest, hashErr] = held.sha256Hex();
  ASSERT_FALSE(hashErr) << hashErr.message();
  EXPECT_EQ(digest, sha256Hex(readAll(self)));
}

// Another process gives the held file's name to a program of its own (Linux
// lets it; Windows refuses it while the file is held): what starts is the
// held program, and the rename into place never installs the other one.
TEST(HeldFile, WhatStartsAndWhatIsRenamedIsTheHeldFileWhateverItsNameLeadsTo) {
  bvtest::UpdateFolder f;
  // The helper program itself, told its mode by its arguments: a stand-in
  // reads its role from its own file, which a program started through its
  // holder's descriptor may no longer find by name. Its starts carry no tag;
  // the other program's would carry "intruder".
  std::string heldBytes = readAll(BV_TEST_HELPER_EXE);
  writeAll(f.payload, heldBytes);
  ASSERT_FALSE(copyPermissions(BV_TEST_HELPER_EXE, f.payload));
  writeAll(f.exe, "the executable in place");
  auto [held, err] = holdFile(f.payload, true);
  ASSERT_FALSE(err) << err.message();
  std::string other = f.file("intruder.exe");
  f.standIn(other, "update-stays-up", "intruder");
  bool swapped = !fs::renameReplace(other, f.payload);

  auto [process, startErr] = startHeld(held, {"update-stays-up", "an argument"}, f.dir());
  ASSERT_FALSE(startErr) << startErr.message();
  std::vector<bvtest::RecordedStart> starts = f.awaitStarts(1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].tag, "");
  EXPECT_EQ(starts[0].args, std::vector<std::string>{"an argument"});

  Error renamed = held.renameTo(f.exe);
  if (swapped) {
    EXPECT_TRUE(is(renamed, errPayloadChanged())) << renamed.message();
    EXPECT_EQ(readAll(f.exe), "the executable in place");
  } else {
    EXPECT_FALSE(renamed) << renamed.message();
    held.release();
    EXPECT_EQ(readAll(f.exe), heldBytes);
  }
}

}  // namespace
}  // namespace bv
