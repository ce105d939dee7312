// The crash-safe replacement of a file: whole content under the final name,
// no temporary file left by a failure, the steps in their order.
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "gtest/gtest.h"
#include "support/tempdir.h"

namespace bv::fs {
namespace {

using bvtest::exists;
using bvtest::readAll;
using bvtest::writeAll;

TEST(ReplaceFile, ReplacesTheWholeFileAndLeavesNoTemporaryFile) {
  bvtest::TempDir dir;
  const std::string target = dir.file("names.json");
  ASSERT_FALSE(replaceFile(target, "one"));
  EXPECT_EQ(readAll(target), "one");

  // A longer temporary file left by a write that was cut short is no part of
  // the next one.
  writeAll(target + ".tmp", std::string(10000, 'x'));
  ASSERT_FALSE(replaceFile(target, "two"));
  EXPECT_EQ(readAll(target), "two");
  EXPECT_FALSE(exists(target + ".tmp"));

  // Pieces, under a temporary name of the caller's.
  std::string whole;
  ASSERT_FALSE(replaceFileStream(target,
                                 [&whole](const ChunkSink& put) {
                                   for (int i = 0; i < 200; i++) {
                                     std::string piece(1000 + i, static_cast<char>('a' + i % 26));
                                     whole += piece;
                                     if (Error err = put(piece)) return err;
                                   }
                                   return Error();
                                 },
                                 {.temporary = dir.file("names.partial")}));
  EXPECT_EQ(readAll(target), whole);
  EXPECT_FALSE(exists(dir.file("names.partial")));
}

// Every failure before the rename is done leaves the target as it was and
// takes the temporary file away; the error is the failing step's own.
TEST(ReplaceFile, AFailureKeepsTheTargetAndRemovesTheTemporaryFile) {
  const Error refused = Error::make("refused by the check");
  const Error cut = Error::make("the source broke off");
  struct Case {
    const char* what;
    const char* target;  // in the test's folder
    ChunkFill fill;
    ReplaceOptions options;
    // The error is this one, or begins with this text.
    const Error* error;
    const char* prefix;
  } cases[] = {
      {"a folder stands at the target", "busy", nullptr, {}, nullptr, "rename "},
      {"the bytes break off",
       "file",
       [&cut](const ChunkSink& put) {
         if (Error err = put("half of it")) return err;
         return cut;
       },
       {},
       &cut,
       nullptr},
      {"the check refuses the written file",
       "file",
       nullptr,
       {.check =
            [&refused](const std::string& written) {
              // The check sees the complete, closed file.
              EXPECT_EQ(readAll(written), "new content");
              return refused;
            }},
       &refused,
       nullptr},
      {"the folder is missing", "missing/file", nullptr, {}, &errNotExist(), nullptr},
      {"a temporary file outside the folder",
       "file",
       nullptr,
       {.temporary = "busy/elsewhere.tmp"},
       nullptr,
       "replace "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bvtest::TempDir dir;
    const std::string target = dir.file(c.target);
    ASSERT_FALSE(mkdirAll(dir.file("busy/inside")));
    writeAll(dir.file("file"), "old content");
    const std::string temporary =
        c.options.temporary.empty() ? target + ".tmp" : joinPath(dir.path(), c.options.temporary);
    ReplaceOptions options = c.options;
    if (!options.temporary.empty()) options.temporary = temporary;

    Error err = c.fill ? replaceFileStream(target, c.fill, options)
                       : replaceFile(target, "new content", options);
    ASSERT_TRUE(err);
    if (c.error != nullptr) {
      EXPECT_TRUE(is(err, *c.error)) << err.message();
    }
    if (c.prefix != nullptr) {
      EXPECT_TRUE(hasPrefix(err.message(), c.prefix)) << err.message();
    }
    EXPECT_EQ(readAll(dir.file("file")), "old content");
    EXPECT_TRUE(isDir(dir.file("busy/inside")));
    EXPECT_FALSE(exists(temporary));
    EXPECT_FALSE(exists(dir.file("missing")));
  }
}

TEST(ReplaceFile, WithoutReplacingATakenNameStaysAsItIs) {
  bvtest::TempDir dir;
  const std::string target = dir.file("copy");
  ASSERT_FALSE(replaceFile(target, "first", {.replace = false}));
  EXPECT_EQ(readAll(target), "first");

  Error err = replaceFile(target, "second", {.replace = false});
  EXPECT_TRUE(is(err, errExist())) << err.message();
  EXPECT_EQ(readAll(target), "first");
  EXPECT_FALSE(exists(target + ".tmp"));
}

// The steps as the platform takes them, each recorded before it is taken;
// `failing` names a step that fails instead.
struct Recorder {
  std::vector<std::string> steps;
  std::string failing;

  ReplaceSteps wrap() {
    ReplaceSteps real = platformReplaceSteps();
    ReplaceSteps out;
    out.writeNew = [this, real](const std::string& path, const ChunkFill& fill) {
      return take("write " + baseName(path), [&] { return real.writeNew(path, fill); });
    };
    out.rename = [this, real](const std::string& from, const std::string& to, bool replace) {
      return take("rename " + baseName(from) + " " + baseName(to),
                  [&] { return real.rename(from, to, replace); });
    };
    out.syncDir = [this, real](const std::string& path) {
      return take("sync " + baseName(path), [&] { return real.syncDir(path); });
    };
    out.remove = [this, real](const std::string& path) {
      return take("remove " + baseName(path), [&] { return real.remove(path); });
    };
    return out;
  }

  template <class Step>
  Error take(const std::string& step, Step real) {
    steps.push_back(step);
    if (hasPrefix(step, failing + " ")) return Error::make(step + " failed");
    return real();
  }
};

// The bytes are flushed inside the write (the platform's synced write); the
// folder is flushed once the rename has been made, and only then.
TEST(ReplaceFile, TheFolderIsFlushedAfterTheRename) {
  struct Case {
    const char* failing;
    std::vector<std::string> steps;
    const char* content;  // of the target afterwards
  } cases[] = {
      {"", {"remove t.tmp", "write t.tmp", "rename t.tmp t", "sync d"}, "new"},
      {"rename", {"remove t.tmp", "write t.tmp", "rename t.tmp t", "remove t.tmp"}, "old"},
      // The rename is made: the new content is in place, but the caller
      // learns that it may not survive a power cut.
      {"sync", {"remove t.tmp", "write t.tmp", "rename t.tmp t", "sync d"}, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    bvtest::TempDir dir;
    const std::string folder = dir.file("d");
    const std::string target = joinPath(folder, "t");
    ASSERT_FALSE(mkdirAll(folder));
    writeAll(target, "old");
    Recorder recorder{{}, c.failing};
    Error err =
        replaceFileWith(recorder.wrap(), target, [](const ChunkSink& put) { return put("new"); });
    EXPECT_EQ(static_cast<bool>(err), *c.failing != '\0') << err.message();
    EXPECT_EQ(recorder.steps, c.steps);
    EXPECT_EQ(readAll(target), c.content);
    EXPECT_FALSE(exists(target + ".tmp"));
  }
}

}  // namespace
}  // namespace bv::fs
