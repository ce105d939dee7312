// Names that do not convert between UTF-8 and UTF-16 without loss: a request
// path with invalid UTF-8 is refused, and a file whose UTF-16 name has a lone
// surrogate is left out of a listing.
#include <windows.h>

#include <string>

#include "base/fs.h"
#include "base/wintext.h"
#include "gtest/gtest.h"
#include "support/tempdir.h"

namespace bv::fs {
namespace {

TEST(PathText, InvalidUtf8IsRefusedNotReplaced) {
  bvtest::TempDir dir;
  const std::string bad = dir.path() + "\\song\xff.mp3";
  EXPECT_EQ(joinPath(dir.path(), "song\xff.mp3"), bad);  // kept as it is, not replaced
  EXPECT_TRUE(toPathChecked(bad).err);
  EXPECT_TRUE(writeFile(bad, "x"));
  EXPECT_TRUE(readFile(bad).err);
  EXPECT_TRUE(absolutePath(bad).err);
  EXPECT_EQ(safeJoin(dir.path(), "song\xff.mp3"), "");
  // Nothing was written under a replaced name.
  auto [entries, err] = listDir(dir.path());
  ASSERT_FALSE(err);
  EXPECT_TRUE(entries.empty());
}

TEST(PathText, ListingSkipsANameWithALoneSurrogate) {
  bvtest::TempDir dir;
  std::wstring folder = win::widen(dir.path());
  std::wstring odd = folder + L"\\odd\xD800.mp3";
  HANDLE h = ::CreateFileW(odd.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) GTEST_SKIP() << "the file system refuses a lone surrogate";
  ::CloseHandle(h);
  ASSERT_FALSE(writeFile(joinPath(dir.path(), "good.mp3"), "x"));

  testing::internal::CaptureStderr();
  auto [entries, err] = listDir(dir.path());
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "good.mp3");
  EXPECT_NE(log.find("skipped an entry"), std::string::npos) << log;
  ::DeleteFileW(odd.c_str());
}

}  // namespace
}  // namespace bv::fs
