#include <filesystem>
#include <string>

#include "base/fs.h"
#include "base/strings.h"
#include "fuzz/safe_join_check.h"
#include "gtest/gtest.h"
#include "support/tempdir.h"

namespace bv::fs {
namespace {

// One table for both platforms. `inside` is where an accepted name lands,
// relative to the root ("" = refused everywhere); `windows` marks a name
// that only Windows refuses (a device, a stream, a name Windows shortens, a
// character Windows does not allow), which names an ordinary file on POSIX.
TEST(SafeJoin, KeepsNamesInsideTheRoot) {
  bvtest::TempDir dir;
  auto [rootBound, err] = fs::absolutePath(dir.file("media"));
  auto& root = rootBound;  // a plain variable: lambdas capture it
  ASSERT_FALSE(err);
  auto in = [&](const std::string& rel) { return fs::absolutePath(fs::joinPath(root, rel)).value(); };
  constexpr bool kOnWindows = std::filesystem::path::preferred_separator == '\\';
  enum Refused { kNo, kWindowsOnly };
  struct Case {
    std::string name;
    std::string inside;  // "" refused everywhere
    Refused windows = kNo;
  } cases[] = {
      // Ordinary names.
      {"song.mp3", "song.mp3"},
      {"  Music/song.mp3 \t", "Music/song.mp3"},
      {"a/../b", "b"},
      {"a//b/./c", "a/b/c"},
      {"/x", "x"},
      {"\\x", "x"},
      {"Music\\song.mp3", "Music/song.mp3"},
      {"/../x", "x"},
      {std::string(5000, 'n'), std::string(5000, 'n')},
      {"..a", "..a"},
      {".hidden", ".hidden"},
      {"CONSOLE.mp3", "CONSOLE.mp3"},
      {"COM10", "COM10"},
      {"nul-tone.wav", "nul-tone.wav"},
      {"안내 방송.mp3", "안내 방송.mp3"},
      // Refused everywhere: empty, climbing out, drives, UNC and device
      // namespaces.
      {"", ""},
      {"   ", ""},
      {"../x", ""},
      {"..\\x", ""},
      {"a/../../x", ""},
      {"a\\..\\..\\x", ""},
      {"a/./../../x", ""},
      {".", ""},
      {"..", ""},
      {"a/..", ""},
      {"C:/x", ""},
      {"C:\\x", ""},
      {"c:x", ""},
      {"C:", ""},
      {"//server/share", ""},
      {"\\\\server\\share\\x", ""},
      {"\\\\server", ""},
      {"\\\\?\\C:\\x", ""},
      {"//?/C:/x", ""},
      {"\\\\?\\UNC\\server\\share\\x", ""},
      {"\\\\.\\NUL", ""},
      {"//./pipe/x", ""},
      {std::string("a\0b", 3), ""},
      // Refused on Windows only.
      {"a..", "a..", kWindowsOnly},
      {"a.", "a.", kWindowsOnly},
      {"song.mp3.", "song.mp3.", kWindowsOnly},
      {"song.wav...", "song.wav...", kWindowsOnly},
      {"Music./a.mp3", "Music./a.mp3", kWindowsOnly},
      {"Music /a.mp3", "Music /a.mp3", kWindowsOnly},
      {".. /x", ".. /x", kWindowsOnly},
      {"...", "...", kWindowsOnly},
      {". ./x", ". ./x", kWindowsOnly},
      {"CON", "CON", kWindowsOnly},
      {"con", "con", kWindowsOnly},
      {"NUL", "NUL", kWindowsOnly},
      {"nul.txt", "nul.txt", kWindowsOnly},
      {"NUL .tar.gz", "NUL .tar.gz", kWindowsOnly},
      {"Music/aux.mp3", "Music/aux.mp3", kWindowsOnly},
      {"PRN.log", "PRN.log", kWindowsOnly},
      {"COM1", "COM1", kWindowsOnly},
      {"com9.wav", "com9.wav", kWindowsOnly},
      {"LPT1", "LPT1", kWindowsOnly},
      {"lpt0.mp3", "lpt0.mp3", kWindowsOnly},
      {"COM\xC2\xB9", "COM\xC2\xB9", kWindowsOnly},
      {"CONIN$", "CONIN$", kWindowsOnly},
      {"conout$.txt", "conout$.txt", kWindowsOnly},
      {"CON/x.mp3", "CON/x.mp3", kWindowsOnly},
      {"a.mp3:x", "a.mp3:x", kWindowsOnly},
      {"a.mp3::$DATA", "a.mp3::$DATA", kWindowsOnly},
      {"Music:hidden/a.mp3", "Music:hidden/a.mp3", kWindowsOnly},
      {"/?\?/C:/x", "?\?/C:/x", kWindowsOnly},
      {"a*.mp3", "a*.mp3", kWindowsOnly},
      {"a?.mp3", "a?.mp3", kWindowsOnly},
      {"a<b>.mp3", "a<b>.mp3", kWindowsOnly},
      {"a|b.mp3", "a|b.mp3", kWindowsOnly},
      {"a\"b.mp3", "a\"b.mp3", kWindowsOnly},
      {"a\x01"
       "b.mp3",
       "a\x01"
       "b.mp3",
       kWindowsOnly},
  };
  for (const auto& c : cases) {
    bool refused = c.inside.empty() || (kOnWindows && c.windows == kWindowsOnly);
    EXPECT_EQ(safeJoin(root, c.name), refused ? "" : in(c.inside))
        << "name " << bv::quote(c.name.substr(0, 40));
  }
  // A relative root is made absolute.
  EXPECT_EQ(safeJoin(".", "x"), fs::absolutePath("x").value());
}

// Every committed fuzz input of safeJoin (copied beside the test program at
// build time) keeps the promise the fuzz program checks, on this platform's
// own path rules: Windows names ("..\\x", "C:\\x", "\\\\server\\share", "con",
// "a:b") are among them.
TEST(SafeJoinCorpus, EveryCommittedInputStaysInsideTheRoot) {
  bvtest::TempDir dir;
  auto [root, rootErr] = absolutePath(dir.file("media"));
  ASSERT_FALSE(rootErr);
  std::string corpus = bvtest::programBeside("safe_join_corpus");
  auto [entries, listErr] = listDir(corpus);
  ASSERT_FALSE(listErr) << listErr.message();
  size_t inputs = 0;
  for (const DirEntry& e : entries) {
    if (e.isDir) continue;
    auto [name, readErr] = readFile(joinPath(corpus, e.name));
    ASSERT_FALSE(readErr) << readErr.message();
    EXPECT_EQ(bvfuzz::safeJoinProblem(root, name), "") << "input " << e.name;
    ++inputs;
  }
  EXPECT_GE(inputs, 10u);
}

// Creating folders: a failure other than "exists" is an error value with
// the path in its text, whatever the reason; a folder that is there is fine.
TEST(MkdirAll, CreatesMissingParentsAndReturnsEveryOtherFailure) {
  bvtest::TempDir dir;
  bvtest::writeAll(dir.file("plain-file"), "x");
  const std::string longName(300, 'n');
  struct Case {
    const char* name;
    std::string path;
    bool ok;
  } cases[] = {
      {"new folder with parents", dir.file("a/b/c"), true},
      {"folder already there", dir.file("a/b"), true},
      {"the temporary folder itself", dir.path(), true},
      {"name of 300 bytes", joinPath(dir.path(), longName), false},
      {"below a name of 300 bytes", joinPath(joinPath(dir.path(), longName), "sub"), false},
      {"a file in the way", dir.file("plain-file"), false},
      {"below a file", dir.file("plain-file/sub"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = mkdirAll(c.path);
    if (c.ok) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_TRUE(isDir(c.path));
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.path.substr(0, 40)), std::string::npos) << err.message();
      EXPECT_FALSE(isDir(c.path));
    }
  }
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
