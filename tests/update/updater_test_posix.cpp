// The updater's copies on Linux: they run as the program they copy, and a
// name planted before the copy is never written through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/tempdir.h"
#include "update/updater.h"

namespace bv {
namespace {

using bvtest::readAll;
using bvtest::writeAll;

// Uses lstat, so a link is not followed. The mask drops the file type and keeps the permission,
// set-id and sticky bits.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(UpdaterCopies, KeepTheProgramsPermissionBits) {
  bvtest::TempDir dir;
  std::string target = dir.file("agent");
  writeAll(target, "the agent");
  // Set by chmod because the mode given at creation is cut by the umask. 0750 is unlike the usual
  // defaults, so a copy made without carrying the bits over shows.
  ASSERT_EQ(::chmod(target.c_str(), 0750), 0);

  ASSERT_FALSE(copyBackup(target, target + ".previous"));
  EXPECT_EQ(modeOf(target + ".previous"), 0750u);
  ASSERT_FALSE(copyUpdateHelper(target, target + ".updater.exe"));
  EXPECT_EQ(modeOf(target + ".updater.exe"), 0750u);
}

TEST(UpdaterCopies, ALinkPlantedAtTheUpdatersNameIsReplacedNotFollowed) {
  bvtest::TempDir dir;
  std::string target = dir.file("agent");
  std::string elsewhere = dir.file("someone-elses-file");
  writeAll(target, "the agent");
  writeAll(elsewhere, "not ours to write");
  ASSERT_EQ(::symlink(elsewhere.c_str(), (target + ".updater.exe").c_str()), 0);

  ASSERT_FALSE(copyUpdateHelper(target, target + ".updater.exe"));
  EXPECT_EQ(readAll(elsewhere), "not ours to write");
  struct stat st {};
  // stat would follow a link that is still there and report the regular file behind it, so the
  // check below would prove nothing.
  ASSERT_EQ(::lstat((target + ".updater.exe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readAll(target + ".updater.exe"), "the agent");
}

}  // namespace
}  // namespace bv
