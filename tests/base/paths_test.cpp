#include <string>

#include "base/fs.h"
#include "gtest/gtest.h"
#include "support/tempdir.h"

namespace bv::fs {
namespace {

TEST(SafeJoin, KeepsNamesInsideTheRoot) {
  bvtest::TempDir dir;
  auto [root, err] = fs::absolutePath(dir.file("media"));
  ASSERT_FALSE(err);
  auto in = [&](const std::string& rel) { return fs::absolutePath(fs::joinPath(root, rel)).value; };
  struct Case {
    std::string name;
    std::string want;  // "" refused
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"song.mp3", in("song.mp3")},
      {"  Music/song.mp3 \t", in("Music/song.mp3")},
      {"a/../b", in("b")},
      {"a//b/./c", in("a/b/c")},
      {"/x", in("x")},
      {"\\x", in("x")},
      {"Music\\song.mp3", in("Music/song.mp3")},
      {"/../x", in("x")},
      {"../x", ""},
      {"..\\x", ""},
      {"a/../../x", ""},
      {"a\\..\\..\\x", ""},
      {".", ""},
      {"..", ""},
      {"a/..", ""},
      {"C:/x", ""},
      {"C:\\x", ""},
      {"c:x", ""},
      {"C:", ""},
      {"//server/share", ""},
      {"\\\\server\\share\\x", ""},
      {std::string("a\0b", 3), ""},
      {std::string(5000, 'n'), in(std::string(5000, 'n'))},
      {"..a", in("..a")},
      {"a..", in("a..")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safeJoin(root, c.name), c.want) << "name " << c.name.substr(0, 40);
  }
  // A relative root is made absolute.
  EXPECT_EQ(safeJoin(".", "x"), fs::absolutePath("x").value);
}

}  // namespace
}  // namespace bv::fs
