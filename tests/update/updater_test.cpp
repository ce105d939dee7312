// The updater with real processes: stand-ins for the agent's executable
// (see update_folder.h) are swapped, started, watched and rolled back, and
// the real agent executable runs as the updater.
#include "update/updater.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/strings.h"
#include "support/tempdir.h"
#include "update/install_system.h"
#include "update/update_record.h"
#include "update_folder.h"

namespace bv {
namespace {

using bvtest::exists;
using bvtest::readAll;
using bvtest::RecordedStart;
using bvtest::UpdateFolder;
using bvtest::writeAll;
using namespace std::chrono_literals;

// For tests in which the relaunch arguments play no part. The ApplyUpdate tests also compare
// recorded arguments with it, so it has to stay empty.
const std::vector<std::string> kNoArgs;

// The tags of the recorded starts, in order.
std::vector<std::string> tags(const std::vector<RecordedStart>& starts) {
  std::vector<std::string> out;
  for (const auto& s : starts) out.push_back(s.tag);
  return out;
}

// The SHA-256 the agent verified, as it hands it to the updater.
std::string digestOf(const std::string& bytes) {
  return sha256Hex(bytes);
}

// What the updater left for the agent's next start beside the executable
// (taken, so it is gone afterwards).
std::optional<UpdaterResult> resultLeft(const UpdateFolder& f) {
  // Reading the result also removes it, so a test can ask only once and must keep what it gets.
  // The check is an EXPECT because an ASSERT cannot be used in a function that returns a value: a
  // read error is recorded as a failure and the caller goes on.
  auto [result, err] = takeUpdaterResult(f.exe);
  EXPECT_FALSE(err) << err.message();
  return result;
}

TEST(InstallUpdate, KeepsANewExecutableThatStaysUp) {
  UpdateFolder f;
  f.standIn(f.exe, "update-stays-up", "old");
  std::string fresh = f.standIn(f.payload, "update-stays-up", "new");
  std::vector<std::string> relaunch = {"--config", f.config};

  Error err = installUpdate(f.payload, f.exe, digestOf(fresh), relaunch, 1500);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(readAll(f.exe), fresh);
  EXPECT_FALSE(exists(f.backup));
  EXPECT_FALSE(exists(f.payload));
  EXPECT_FALSE(resultLeft(f)) << "an update that stays leaves the agent nothing to learn";
  std::vector<RecordedStart> starts = f.awaitStarts(1);
  // The whole list is compared, not just its first entry: awaitStarts returns once at least one
  // start is there, and an additional "old" would mean a rollback.
  ASSERT_EQ(tags(starts), std::vector<std::string>{"new"});
  EXPECT_EQ(starts[0].args, relaunch);
  EXPECT_TRUE(bvtest::sameFolder(starts[0].cwd, f.dir())) << starts[0].cwd;
}

TEST(InstallUpdate, RollsBackANewExecutableThatEndsAtOnce) {
  for (bool withConfig : {true, false}) {
    SCOPED_TRACE(withConfig ? "with --config" : "without arguments");
    UpdateFolder f;
    std::string old = f.standIn(f.exe, "update-stays-up", "old");
    std::string fresh = f.standIn(f.payload, "update-exits", "new");
    std::vector<std::string> relaunch;
    if (withConfig) relaunch = {"--config", f.config};

    // The window is far longer than the new one lives.
    Error err = installUpdate(f.payload, f.exe, digestOf(fresh), relaunch, 60000);
    // A rollback that succeeds is no error to the caller. That the update did not stay is told
    // only by the result left beside the executable.
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(readAll(f.exe), old);
    EXPECT_FALSE(exists(f.backup));
    EXPECT_FALSE(exists(f.payload));
    // The agent that comes back learns which update rolled back.
    std::optional<UpdaterResult> result = resultLeft(f);
    // Has to stop the test when empty: the lines below dereference the optional, which is
    // undefined without a value.
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->rolledBack);
    EXPECT_EQ(result->sha256, digestOf(fresh));
    // Two starts are awaited because the old executable is started as a process of its own, which
    // may record itself only after installUpdate has returned.
    std::vector<RecordedStart> starts = f.awaitStarts(2);
    ASSERT_EQ(tags(starts), (std::vector<std::string>{"new", "old"}));
    for (const auto& s : starts) {
      EXPECT_EQ(s.args, relaunch);
      EXPECT_TRUE(bvtest::sameFolder(s.cwd, f.dir())) << s.cwd;
    }
  }
}

TEST(InstallUpdate, ALeftoverBackupGoesFirst) {
  UpdateFolder f;
  f.standIn(f.exe, "update-stays-up", "old");
  std::string fresh = f.standIn(f.payload, "update-stays-up", "new");
  // Neither leftover holds the bytes of the current executable, so a rollback that used one of
  // them would put the wrong program in place.
  writeAll(f.backup, "a backup of some earlier executable");
  writeAll(f.backup + ".tmp", "half a copy");

  Error err = installUpdate(f.payload, f.exe, digestOf(fresh), kNoArgs, 1000);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(readAll(f.exe), fresh);
  EXPECT_FALSE(exists(f.backup));
  EXPECT_FALSE(exists(f.backup + ".tmp"));
}

TEST(InstallUpdate, ALeftoverBackupThatCannotGoStopsBeforeAnyChange) {
  UpdateFolder f;
  std::string old = f.standIn(f.exe, "update-stays-up", "old");
  std::string fresh = f.standIn(f.payload, "update-stays-up", "new");
  // A folder in the backup's place: no file removal takes it.
  ASSERT_FALSE(fs::mkdirAll(f.backup));
  // With a file inside, the folder is not empty, so a removal that also takes empty folders fails
  // as well.
  writeAll(fs::joinPath(f.backup, "inside"), "x");

  Error err = installUpdate(f.payload, f.exe, digestOf(fresh), kNoArgs, 1000);
  // rfind with position 0 can match only at the very start, so this is a "starts with" test. What
  // follows the prefix is left open and shown on failure.
  EXPECT_EQ(err.message().rfind("remove previous update executable: ", 0), 0u) << err.message();
  EXPECT_EQ(readAll(f.exe), old);
  EXPECT_EQ(readAll(f.payload), fresh);
  // Unlike the failures in the next tests, this one starts nothing, not even the old executable.
  EXPECT_TRUE(f.starts().empty());
  // No agent runs to be told; the next one that starts is.
  std::optional<UpdaterResult> result = resultLeft(f);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->rolledBack);
  // The result carries the returned message whole, not just the prefix tested above.
  EXPECT_EQ(result->error, err.message());
}

// The payload never becomes the executable: the old one, still in place,
// is started again and no backup stays.
TEST(InstallUpdate, APayloadThatIsNotThereOrNoProgramLeavesTheOldOneInPlace) {
  struct Case {
    const char* name;
    const char* payload;  // nullptr: none
    const char* errorStart;
  } cases[] = {
      {"missing payload", nullptr, "open "},
      {"payload that is no program", "these bytes are no program", "start "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFolder f;
    std::string old = f.standIn(f.exe, "update-stays-up", "old");
    if (c.payload != nullptr) writeAll(f.payload, c.payload);
    std::vector<std::string> relaunch = {"--config", f.config};

    // The digest fits the bytes that are no program, so that case passes the digest check and
    // fails only when it is started. With no payload the digest plays no part: the expected error
    // comes from opening the file.
    Error err = installUpdate(f.payload, f.exe, digestOf(c.payload != nullptr ? c.payload : ""),
                              relaunch, 60000);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind(c.errorStart, 0), 0u) << err.message();
    // The restore went well: nothing joined to the first error.
    EXPECT_EQ(err.message().find('\n'), std::string::npos) << err.message();
    EXPECT_EQ(readAll(f.exe), old);
    EXPECT_FALSE(exists(f.backup));
    std::vector<RecordedStart> starts = f.awaitStarts(1);
    // Only a start that succeeded is recorded, so the payload that is no program adds no entry and
    // the list holds the old executable alone.
    ASSERT_EQ(tags(starts), std::vector<std::string>{"old"});
    EXPECT_EQ(starts[0].args, relaunch);
  }
}

// The payload waits hours for the update window in a folder that others may
// write. Whatever they put there instead is never installed or started: it
// is removed, the executable stays, the previous agent is started again and
// learns why.
TEST(InstallUpdate, APayloadChangedAfterVerificationIsNeverInstalled) {
  struct Case {
    const char* name;
    // Runs after the digest was taken from `verified` and before installUpdate, which is the time
    // in which the payload lies waiting.
    std::function<void(UpdateFolder&, const std::string& verified)> tamper;
  } cases[] = {
      {"another program put in its place",
       [](UpdateFolder& f, const std::string&) {
         std::string other = f.file("intruder.exe");
         f.standIn(other, "update-stays-up", "intruder");
         // An ASSERT in a lambda leaves only the lambda. The test body would go on with the
         // payload as it then is, and the checks after installUpdate would run too.
         ASSERT_FALSE(fs::renameReplace(other, f.payload));
       }},
      {"one byte more",
       [](UpdateFolder& f, const std::string& verified) {
         ASSERT_FALSE(fs::removeFile(f.payload));
         // The first verified.size() bytes still agree, so a check that read only the expected
         // length would let this one through.
         writeAll(f.payload, verified + "x");
       }},
      {"one byte changed",
       [](UpdateFolder& f, const std::string& verified) {
         std::string changed = verified;
         // Flips the lowest bit of the middle byte, so 0x61 becomes 0x60. The byte is sure to
         // differ while the length stays the same, and only the contents can give the change away.
         changed[changed.size() / 2] ^= 1;
         ASSERT_FALSE(fs::removeFile(f.payload));
         writeAll(f.payload, changed);
       }},
      {"emptied",
       [](UpdateFolder& f, const std::string&) {
         ASSERT_FALSE(fs::removeFile(f.payload));
         // The file exists but has no bytes. It must be reported as changed, not with the "open "
         // error of a missing payload.
         writeAll(f.payload, "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFolder f;
    std::string old = f.standIn(f.exe, "update-stays-up", "old");
    std::string verified = f.standIn(f.payload, "update-stays-up", "new");
    std::vector<std::string> relaunch = {"--config", f.config};
    c.tamper(f, verified);

    Error err = installUpdate(f.payload, f.exe, digestOf(verified), relaunch, 60000);
    EXPECT_TRUE(is(err, errPayloadChanged())) << err.message();
    // The old one was started again: nothing joined to the first error.
    EXPECT_EQ(err.message(), "update payload changed after verification");
    EXPECT_EQ(readAll(f.exe), old);
    EXPECT_FALSE(exists(f.payload));
    EXPECT_FALSE(exists(f.backup));
    std::vector<RecordedStart> starts = f.awaitStarts(1);
    // Neither "new" nor "intruder" may appear: a payload that fails the check is not started even
    // for a moment.
    ASSERT_EQ(tags(starts), std::vector<std::string>{"old"});
    EXPECT_EQ(starts[0].args, relaunch);
    std::optional<UpdaterResult> result = resultLeft(f);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->rolledBack);
    EXPECT_EQ(result->error, "update payload changed after verification");
    // The digest reported is that of the verified update, not of the bytes found in its place, so
    // the agent can tell which update failed.
    EXPECT_EQ(result->sha256, digestOf(verified));
  }
}

// The digest may come in either letter case; the payload's bytes decide.
TEST(InstallUpdate, TheDigestIsComparedInEitherLetterCase) {
  UpdateFolder f;
  f.standIn(f.exe, "update-stays-up", "old");
  std::string fresh = f.standIn(f.payload, "update-stays-up", "new");
  // The other tests pass the digest as sha256Hex writes it; here its letters are in upper case. A
  // plain string comparison would fail for one of the two forms.
  Error err = installUpdate(f.payload, f.exe, asciiUpper(digestOf(fresh)), kNoArgs, 1000);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(readAll(f.exe), fresh);
}

TEST(RestoreUpdate, SaysWhichStepFailed) {
  struct Case {
    const char* name;
    const char* backup;  // nullptr: none
    // Chooses which step the error names when the backup cannot be renamed into place: the first
    // two cases both lack a backup and differ only in this flag.
    bool removeFailed;
    const char* errorStart;
    const char* exeAfter;  // nullptr: the bytes the target had
  } cases[] = {
      {"no backup, a failed new executable", nullptr, true, "remove failed update: rename ",
       nullptr},
      {"no backup, the old executable", nullptr, false, "restore previous executable: rename ",
       nullptr},
      {"a backup that is no program", "no program", true, "restart previous executable: start ",
       "no program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFolder f;
    writeAll(f.exe, "the executable in place");
    if (c.backup != nullptr) writeAll(f.backup, c.backup);

    Error err = restoreUpdate(f.exe, f.backup, kNoArgs, c.removeFailed);
    EXPECT_EQ(err.message().rfind(c.errorStart, 0), 0u) << err.message();
    // Without a backup the rename fails and the target must keep its bytes. In the last case the
    // rename succeeds and only the start fails, so the target holds the backup's "no program".
    EXPECT_EQ(readAll(f.exe), c.exeAfter != nullptr ? c.exeAfter : "the executable in place");
    EXPECT_FALSE(exists(f.backup));
  }
}

TEST(KeepBackup, MakesAWholeSecondCopyAndLeavesTheTargetInPlace) {
  bvtest::TempDir dir;
  std::string target = dir.file("agent.exe");
  std::string backup = target + ".previous";
  std::string bytes(300000, 'x');
  // Makes 300,003 bytes with a distinct tail, so a copy that stops early or loses its last block
  // does not compare equal.
  bytes += "end";
  writeAll(target, bytes);

  ASSERT_FALSE(keepBackup(target, backup));
  EXPECT_EQ(readAll(target), bytes);
  EXPECT_EQ(readAll(backup), bytes);

  // The copy, for a file system without hard links: a stale partial copy
  // and an old backup are both replaced.
  ASSERT_FALSE(fs::removeFile(backup));
  // Longer than the target on purpose: written over without being cut, it would leave 99,997 bytes
  // of 'y' behind the copy.
  writeAll(backup + ".tmp", std::string(400000, 'y'));
  writeAll(backup, "an old backup");
  ASSERT_FALSE(copyBackup(target, backup));
  EXPECT_EQ(readAll(target), bytes);
  EXPECT_EQ(readAll(backup), bytes);
  EXPECT_FALSE(exists(backup + ".tmp"));
}

TEST(KeepBackup, AMissingTargetLeavesNoBackupBehind) {
  bvtest::TempDir dir;
  std::string target = dir.file("agent.exe");
  std::string backup = target + ".previous";
  Error linked = keepBackup(target, backup);
  EXPECT_TRUE(linked);
  EXPECT_TRUE(copyBackup(target, backup));
  // Checked after both ways have failed: neither may leave an empty or partial file that could
  // later pass for a backup.
  EXPECT_FALSE(exists(backup));
  EXPECT_FALSE(exists(backup + ".tmp"));
}

TEST(CopyUpdateHelper, CopiesAllBytesOverALongerFileAndNothingFromAMissingOne) {
  bvtest::TempDir dir;
  std::string source = dir.file("agent.exe");
  std::string dest = source + ".updater.exe";
  writeAll(source, "the agent");
  // 32 bytes against the 9 of the new copy. If the old file were not cut or replaced, 23 bytes of
  // it would remain at the end.
  writeAll(dest, "an older and much longer updater");
  ASSERT_FALSE(copyUpdateHelper(source, dest));
  EXPECT_EQ(readAll(dest), "the agent");

  Error missing = copyUpdateHelper(dir.file("nothing.exe"), dest);
  EXPECT_NE(missing.message().find("nothing.exe"), std::string::npos) << missing.message();
  // A source that cannot be opened must not cost the copy already there, so the destination still
  // holds the bytes of the first call.
  EXPECT_EQ(readAll(dest), "the agent");
}

TEST(ApplyUpdate, RefusesArgumentsItCannotUse) {
  const std::string kDigest = digestOf("the verified payload");
  // In order: payload, executable, parent process id, digest and, optionally, the configuration
  // path. Only four or five arguments are accepted.
  struct Case {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{}, "invalid updater arguments"},
      {{"a.update", "a"}, "invalid updater arguments"},
      // Without the digest: nothing verified to install.
      {{"a.update", "a", "1"}, "invalid updater arguments"},
      {{"a.update", "a", "1", kDigest, "config", "more"}, "invalid updater arguments"},
      {{"a.update", "a", "0", kDigest}, "invalid parent process id"},
      {{"a.update", "a", "-5", kDigest, "config"}, "invalid parent process id"},
      {{"a.update", "a", "abc", kDigest}, "invalid parent process id"},
      {{"a.update", "a", "", kDigest}, "invalid parent process id"},
      {{"a.update", "a", "12x", kDigest}, "invalid parent process id"},
      {{"a.update", "a", "99999999999", kDigest}, "invalid parent process id"},
      // The configuration path where the digest belongs.
      {{"a.update", "a", "1", "config"}, "invalid update digest"},
      {{"a.update", "a", "1", "", "config"}, "invalid update digest"},
      {{"a.update", "a", "1", kDigest.substr(1), "config"}, "invalid update digest"},
      {{"a.update", "a", "1", kDigest + "0", "config"}, "invalid update digest"},
      {{"a.update", "a", "1", "g" + kDigest.substr(1), "config"}, "invalid update digest"},
  };
  // 99999999999 is a number but does not fit 32 bits. The altered digests have 63 and 65
  // characters, or 64 with a "g" that is no hex digit, so both length and alphabet are tested.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    UpdateFolder f;
    writeAll(f.exe, "the executable in place");
    std::vector<std::string> args = c.args;
    // Points the executable into the test's folder, so the checks below would see a change made by
    // a row that was wrongly accepted. Rows with fewer than two arguments have no such place.
    if (args.size() >= 2) args[1] = f.exe;
    EXPECT_EQ(applyUpdate(args).message(), c.want);
    EXPECT_EQ(readAll(f.exe), "the executable in place");
    EXPECT_FALSE(exists(f.backup));
  }
}

TEST(ApplyUpdate, AParentThatHasEndedDoesNotHoldTheUpdate) {
  UpdateFolder f;
  std::string old = f.standIn(f.exe, "update-stays-up", "old");
  // applyUpdate is given no window to shorten. A new executable that ends at once leads to the
  // rollback without the test sitting through the health window.
  std::string fresh = f.standIn(f.payload, "update-exits", "new");
  bvtest::Child ended(BV_TEST_HELPER_EXE, {"no-such-mode"});
  // Once its end is collected, the id is that of a process that really existed but no longer runs.
  ended.wait();

  // Without the configuration: the executables start without arguments.
  Error err = applyUpdate({f.payload, f.exe, std::to_string(ended.pid()), digestOf(fresh)});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(readAll(f.exe), old);
  EXPECT_FALSE(exists(f.backup));
  std::vector<RecordedStart> starts = f.awaitStarts(2);
  ASSERT_EQ(tags(starts), (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ(starts[0].args, kNoArgs);
  EXPECT_EQ(starts[1].args, kNoArgs);
}

TEST(ApplyUpdate, HoldsTheUpdateUntilTheParentEnds) {
  UpdateFolder f;
  std::string old = f.standIn(f.exe, "update-stays-up", "old");
  std::string fresh = f.standIn(f.payload, "update-exits", "new");
  bvtest::Parent parent;
  std::promise<Error> done;
  std::future<Error> result = done.get_future();
  std::thread updater([&] {
    done.set_value(
        applyUpdate({f.payload, f.exe, std::to_string(parent.pid()), digestOf(fresh), f.config}));
  });

  // Until the thread is joined, only EXPECTs may be used: an ASSERT would leave the test with the
  // thread still joinable, and its destructor would end the whole test program.
  EXPECT_EQ(result.wait_for(1s), std::future_status::timeout);
  EXPECT_EQ(readAll(f.payload), fresh);
  EXPECT_TRUE(f.starts().empty());

  parent.end();
  bool finished = result.wait_for(60s) == std::future_status::ready;
  // Joined before the ASSERT for that same reason. The join waits for applyUpdate even when the 60
  // seconds have run out; `finished` remembers whether it was in time.
  updater.join();
  ASSERT_TRUE(finished);
  Error err = result.get();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(readAll(f.exe), old);
  std::vector<RecordedStart> starts = f.awaitStarts(2);
  ASSERT_EQ(tags(starts), (std::vector<std::string>{"new", "old"}));
  // The fifth argument, a bare path, reaches the executable as "--config" and the path.
  EXPECT_EQ(starts[1].args, (std::vector<std::string>{"--config", f.config}));
}

}  // namespace
}  // namespace bv
