// Renames that never replace, and listings that never take a link for a
// folder, on both targets.
#include <filesystem>
#include <string>
#include <system_error>

#include "base/fs.h"
#include "gtest/gtest.h"
#include "support/platform.h"
#include "support/tempdir.h"

namespace bv::fs {
namespace {

TEST(RenameNoReplace, LeavesATakenNameAlone) {
  bvtest::TempDir dir;
  const std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c");
  bvtest::writeAll(a, "from a");
  bvtest::writeAll(b, "kept b");

  // A taken name is an ordinary outcome: no error, with the first value false. The caller has to
  // look at both values to know whether the file moved.
  auto [moved, err] = renameNoReplace(a, b);
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(moved);
  EXPECT_EQ(bvtest::readAll(a), "from a");
  EXPECT_EQ(bvtest::readAll(b), "kept b");

  // The same source still exists after the refused rename, so it can now go to a free name.
  auto [movedFree, freeErr] = renameNoReplace(a, c);
  ASSERT_FALSE(freeErr) << freeErr.message();
  EXPECT_TRUE(movedFree);
  EXPECT_FALSE(bvtest::exists(a));
  EXPECT_EQ(bvtest::readAll(c), "from a");

  // A source that is gone is an error, not a taken name.
  auto [movedGone, goneErr] = renameNoReplace(a, dir.file("d"));
  EXPECT_TRUE(goneErr);
  EXPECT_FALSE(movedGone);
  EXPECT_FALSE(bvtest::exists(dir.file("d")));
}

TEST(ListDir, ALinkToAFolderIsNoFolder) {
  bvtest::TempDir dir;
  ASSERT_FALSE(mkdirAll(dir.file("real")));
  // These gather the kinds that could be made and the reasons for the others, so the end of the
  // test can tell whether anything was checked.
  std::string made, reasons;
  for (const std::string& kind : bvtest::folderLinkKinds()) {
    SCOPED_TRACE(kind);
    std::string link = dir.file("link");
    // An empty string from the helper means the link was made; other text is the reason it was
    // not, and that kind is passed over.
    if (std::string err = bvtest::makeFolderLink(kind, dir.file("real"), link); !err.empty()) {
      reasons += (reasons.empty() ? "" : "; ") + kind + ": " + err;
      continue;
    }
    made += kind + " ";
    auto [entries, err] = listDir(dir.path());
    ASSERT_FALSE(err) << err.message();
    // Exactly the link and its target are expected, in name order, so the indexes below are fixed.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "link");
    EXPECT_FALSE(entries[0].isDir);
    EXPECT_EQ(entries[1].name, "real");
    EXPECT_TRUE(entries[1].isDir);
    std::error_code ec;
    // This removes the link and not the folder it points to, which frees the name "link" for the
    // next kind and keeps the count at two.
    std::filesystem::remove(toPath(link), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  // One working kind is enough to pass. With none, the loop has checked nothing, so the test must
  // not pass silently.
  if (made.empty()) {
    BV_SKIP_UNDER_WINE("it makes no link to a folder (" + reasons + ")");
    FAIL() << "no kind of folder link could be made: " << reasons;
  }
}

}  // namespace
}  // namespace bv::fs
