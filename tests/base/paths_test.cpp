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

// Text to path and back without loss: UTF-8 names survive both ways, and a
// listing gives them back as they were written.
TEST(PathText, Utf8NamesRoundTripThroughPathsAndListings) {
  bvtest::TempDir dir;
  const char* const names[] = {"plain.mp3", "안내 방송.mp3", "caf\xc3\xa9 \xf0\x9f\x8e\xb5.wav"};
  for (const std::string name : names) {
    auto [p, err] = toPathChecked(name);
    ASSERT_FALSE(err) << name;
    auto [back, backErr] = fromPathChecked(p);
    ASSERT_FALSE(backErr) << name;
    EXPECT_EQ(back, name);
    ASSERT_FALSE(writeFile(joinPath(dir.path(), name), "x")) << name;
  }
  auto [entries, err] = listDir(dir.path());
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "caf\xc3\xa9 \xf0\x9f\x8e\xb5.wav");
  EXPECT_EQ(entries[1].name, "plain.mp3");
  EXPECT_EQ(entries[2].name, "안내 방송.mp3");
}

}  // namespace
}  // namespace bv::fs
