// Folder creation where the system denies the write.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/fs.h"
#include "gtest/gtest.h"
#include "support/tempdir.h"

namespace bv::fs {
namespace {

TEST(MkdirAll, NoPermissionIsAnError) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "running as root: the permission bits do not stop root, so this case "
                    "cannot be shown (run the test as another user)";
  }
  bvtest::TempDir dir;
  std::string locked = dir.file("locked");
  ASSERT_FALSE(mkdirAll(locked));
  // Mode 0500 allows listing and entering the folder but not creating anything in it, so making
  // "sub" fails.
  ASSERT_EQ(::chmod(locked.c_str(), 0500), 0);
  std::string below = joinPath(locked, "sub/deeper");
  // The mode is put back before the result is checked, because a failing ASSERT_TRUE would leave
  // the test at once.
  Error err = mkdirAll(below);
  ::chmod(locked.c_str(), 0700);
  ASSERT_TRUE(err);
  // The message must hold the whole path that was asked for, although creation already stops at
  // its parent "sub".
  EXPECT_NE(err.message().find(below), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("ermission denied"), std::string::npos) << err.message();
  EXPECT_FALSE(isDir(below));
}

}  // namespace
}  // namespace bv::fs
