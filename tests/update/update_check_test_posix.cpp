#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "update/update_fixture.h"

namespace bvtest {
namespace {

using bv::Context;
using bv::Error;

class UpdateDiskTest : public UpdateTest {};

// The download's file stands on a full disk (/dev/full refuses every write
// with ENOSPC): the check fails with the write error and removes the file.
TEST_F(UpdateDiskTest, AFullDiskFailsTheDownloadAndLeavesNoFile) {
  ASSERT_EQ(::symlink("/dev/full", (exe + ".update").c_str()), 0);
  build();
  Error err = updater->runUpdateCheck(Context(), true);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("space left on device"), std::string::npos) << err.message();
  EXPECT_EQ(updateErr(), "updater: " + err.message());
  auto [left, lerr] = bv::fs::lexists(exe + ".update");
  EXPECT_FALSE(lerr);
  EXPECT_FALSE(left);
  EXPECT_EQ(launchCount(), 0u);
}

}  // namespace
}  // namespace bvtest
