#include "update/updater.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <optional>

#include "base/fs.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/strings.h"
#include "update/install_system.h"
#include "update/update_record.h"

namespace bv {

const Error& errPayloadChanged() {
  static const Error e = Error::make("update payload changed after verification");
  return e;
}

namespace {

// A SHA-256 in hexadecimal: 64 digits, either letter case.
bool isDigest(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return hexDigit(c) >= 0; });
}

// The parent's id from the command line: a decimal number above 0 that a
// process id can hold.
std::optional<int64_t> parseProcessId(const std::string& text) {
  int64_t pid = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, pid);
  if (ec != std::errc() || at != end || pid <= 0 || pid > INT_MAX) return std::nullopt;
  return pid;
}

// Makes the renames in the target's folder survive a power cut. A failure
// changes nothing that has happened, so it is logged, not returned.
void syncFolder(const std::string& dir) {
  if (Error err = fs::syncDir(dir)) logLine("update: " + err.message());
}

// Copies a program through a fresh file (fs::replaceWithCopy, through
// destination + ".tmp") that runs as the program does (its permission bits):
// nothing that lay at the name before (a file another program holds open, a
// link) is written through, and a source that cannot be read leaves the
// destination as it was.
Error copyProgram(const std::string& source, const std::string& destination) {
  return fs::replaceWithCopy(source, destination, {.check = [&source](const std::string& copy) {
                               return copyPermissions(source, copy);
                             }});
}

// Leaves the agent's next start the word on an install that did not keep
// the new executable (before the previous one is started again, which
// reads it). Without it the agent only misses a log line and a mark.
void leaveResult(const std::string& target, const std::string& sha256, const Error& failure) {
  UpdaterResult result;
  result.rolledBack = !failure;
  result.sha256 = sha256;
  if (failure) result.error = failure.message();
  if (Error err = writeUpdaterResult(target, result)) logLine("update: " + err.message());
}

// A failure before anything was installed: told to the agent, returned.
Error failed(const std::string& target, const std::string& sha256, Error err) {
  leaveResult(target, sha256, err);
  return err;
}

// The new executable failed (it could not start or ended within the health
// window): the previous one comes back.
Error rollBack(const std::string& target, const std::string& backup, const std::string& sha256,
               const std::vector<std::string>& relaunchArgs) {
  logLine("update: the new executable failed; the previous one is put back");
  leaveResult(target, sha256, Error());
  return restoreUpdate(target, backup, relaunchArgs, true);
}

// Holds the payload, hashes it and renames the held file over the target
// when the digest is `sha256`: the bytes verified are the bytes installed.
// Other bytes are removed. On success `installed` holds the new target.
Error swapIn(const std::string& payload, const std::string& target, const std::string& sha256,
             HeldFile& installed) {
  auto [held, holdErr] = holdFile(payload, true);
  if (holdErr) return holdErr;
  auto [digest, hashErr] = held.sha256Hex();
  if (hashErr) return hashErr;
  Error err = digest == asciiLower(sha256) ? held.renameTo(target) : errPayloadChanged();
  if (is(err, errPayloadChanged())) {
    held.release();
    if (Error removeErr = fs::removeIfPresent(payload)) logLine("update: " + removeErr.message());
  }
  if (err) return err;
  installed = std::move(held);
  return Error();
}

}  // namespace

Error launchUpdateHelper(const std::string& executable, const std::string& payload,
                         const std::string& target, int64_t parentPid,
                         const std::string& configPath, const std::string& sha256) {
  std::string updater = executable + ".updater.exe";
  // The executable is held while it is copied, and the copy from its check
  // until it runs: the updater that starts is the agent's own program.
  auto [source, sourceErr] = holdFile(executable, false);
  if (sourceErr) return sourceErr;
  auto [want, wantErr] = source.sha256Hex();
  if (wantErr) return wantErr;
  if (Error err = copyUpdateHelper(executable, updater)) return err;
  auto [copy, copyErr] = holdFile(updater, false);
  if (copyErr) return copyErr;
  auto [got, gotErr] = copy.sha256Hex();
  if (gotErr) return gotErr;
  if (got != want) return Error::make("the updater " + updater + " is no copy of " + executable);
  auto [process, err] = startHeld(
      copy, {"--apply-update", payload, target, std::to_string(parentPid), sha256, configPath},
      fs::dirName(target));
  // Dropping the process object releases its handle: the updater runs on,
  // never waited for. The copy is let go once it runs.
  return err;
}

Error copyUpdateHelper(const std::string& source, const std::string& destination) {
  return copyProgram(source, destination);
}

Error applyUpdate(const std::vector<std::string>& args) {
  if (args.size() != 4 && args.size() != 5) return Error::make("invalid updater arguments");
  std::optional<int64_t> pid = parseProcessId(args[2]);
  if (!pid) return Error::make("invalid parent process id");
  if (!isDigest(args[3])) return Error::make("invalid update digest");
  {
    auto [parent, openErr] = openProcess(*pid);
    if (openErr) return openErr;
    auto [result, waitErr] = parent.waitForEnd(kNoTimeLimit);
    if (waitErr) return waitErr;
  }
  std::vector<std::string> relaunch;
  if (args.size() == 5) relaunch = {"--config", args[4]};
  return installUpdate(args[0], args[1], asciiLower(args[3]), relaunch, kUpdateHealthWindowMs);
}

Error installUpdate(const std::string& payload, const std::string& target,
                    const std::string& sha256, const std::vector<std::string>& relaunchArgs,
                    int64_t healthWindowMs) {
  std::string backup = target + ".previous";
  std::string dir = fs::dirName(target);
  // A backup left by an earlier update (and a copy of one that never got
  // finished) is no backup of this executable.
  for (const std::string& stale : {backup, backup + ".tmp"}) {
    if (Error err = fs::removeIfPresent(stale)) {
      return failed(target, sha256, errorw("remove previous update executable: %w", err));
    }
  }
  // The payload runs as the target does (its permission bits on Linux). A
  // payload that cannot take them fails below, at its rename or its start.
  if (Error err = copyPermissions(target, payload)) logLine("update: " + err.message());
  if (Error err = keepBackup(target, backup)) return failed(target, sha256, err);
  // Held from its check until the new process runs.
  HeldFile installed;
  if (Error err = swapIn(payload, target, sha256, installed)) {
    logLine("update: " + err.message());
    leaveResult(target, sha256, err);
    return join({err, restoreUpdate(target, backup, relaunchArgs, false)});
  }
  syncFolder(dir);

  auto [started, startErr] = startProcess(target, relaunchArgs, dir);
  installed.release();
  if (startErr) return join({startErr, rollBack(target, backup, sha256, relaunchArgs)});
  auto [watched, openErr] = openProcess(started);
  if (openErr) {
    return errorw("cannot monitor updated process; rollback executable preserved: %w", openErr);
  }
  if (watched.gone()) return rollBack(target, backup, sha256, relaunchArgs);
  auto [result, waitErr] = watched.waitForEnd(healthWindowMs);
  if (waitErr) return waitErr;
  switch (result) {
    case kProcessEnded:
      return rollBack(target, backup, sha256, relaunchArgs);
    case kProcessStillRunning:
      return fs::removeFile(backup);
    default:
      return Error::make("unexpected update health wait result: " + std::to_string(result));
  }
}

Error restoreUpdate(const std::string& target, const std::string& backup,
                    const std::vector<std::string>& relaunchArgs, bool removeFailed) {
  // One rename puts the old executable back and takes the failed one away:
  // there is an executable at `target` before and after it. When it fails,
  // the failed new one (or, without one, the old) is still in place.
  if (Error err = fs::renameReplace(backup, target)) {
    return errorw(removeFailed ? "remove failed update: %w" : "restore previous executable: %w",
                  err);
  }
  // A rename between two names of one file (the backup is a hard link of a
  // target that was never replaced) leaves both names as they were.
  auto [stillThere, lookErr] = fs::lexists(backup);
  if (lookErr) return errorw("restore previous executable: %w", lookErr);
  if (stillThere) {
    if (Error err = fs::removeFile(backup)) return errorw("restore previous executable: %w", err);
  }
  std::string dir = fs::dirName(target);
  syncFolder(dir);
  auto [process, err] = startProcess(target, relaunchArgs, dir);
  if (err) return errorw("restart previous executable: %w", err);
  return Error();
}

Error keepBackup(const std::string& target, const std::string& backup) {
  Error linkErr = linkFile(target, backup);
  if (!linkErr) {
    syncFolder(fs::dirName(target));
    return Error();
  }
  if (Error copyErr = copyBackup(target, backup)) return join({linkErr, copyErr});
  return Error();
}

Error copyBackup(const std::string& target, const std::string& backup) {
  return copyProgram(target, backup);
}

}  // namespace bv
