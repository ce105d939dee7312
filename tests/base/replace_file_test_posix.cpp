// The crash-safe replacement never writes through what stands at its
// temporary name.
#include <unistd.h>

#include <string>

#include "base/fs.h"
#include "gtest/gtest.h"
#include "support/tempdir.h"

namespace bv::fs {
namespace {

TEST(ReplaceFile, ALinkAtTheTemporaryNameIsNotFollowed) {
  bvtest::TempDir dir;
  const std::string target = dir.file("settings.json");
  const std::string other = dir.file("other");
  bvtest::writeAll(other, "another file");
  ASSERT_EQ(::symlink(other.c_str(), (target + ".tmp").c_str()), 0);

  ASSERT_FALSE(replaceFile(target, "new"));
  EXPECT_EQ(bvtest::readAll(target), "new");
  EXPECT_EQ(bvtest::readAll(other), "another file");
  EXPECT_FALSE(bvtest::exists(target + ".tmp"));
}

}  // namespace
}  // namespace bv::fs
