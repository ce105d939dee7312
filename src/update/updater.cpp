#include "update/updater.h"

#include <charconv>
#include <climits>
#include <optional>

#include "base/fs.h"
#include "base/log.h"
#include "update/install_system.h"

namespace bv {

namespace {

// The parent's id from the command line: a decimal number above 0 that a
// process id can hold.
std::optional<int64_t> parseProcessId(const std::string& text) {
  int64_t pid = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, pid);
  if (ec != std::errc() || at != end || pid <= 0 || pid > INT_MAX) return std::nullopt;
  return pid;
}

// Removes the file; a file that is not there is no error.
Error removeIfPresent(const std::string& path) {
  Error err = fs::removeFile(path);
  if (err && !is(err, errNotExist())) return err;
  return Error();
}

// Makes the renames in the target's folder survive a power cut. A failure
// changes nothing that has happened, so it is logged, not returned.
void syncFolder(const std::string& dir) {
  if (Error err = fs::syncDir(dir)) logLine("update: " + err.message());
}

}  // namespace

Error launchUpdateHelper(const std::string& executable, const std::string& payload,
                         const std::string& target, int64_t parentPid,
                         const std::string& configPath) {
  std::string updater = executable + ".updater.exe";
  if (Error err = copyUpdateHelper(executable, updater)) return err;
  auto [process, err] = startProcess(
      updater, {"--apply-update", payload, target, std::to_string(parentPid), configPath},
      fs::dirName(target));
  // Dropping the process object releases its handle: the updater runs on,
  // never waited for.
  return err;
}

Error copyUpdateHelper(const std::string& source, const std::string& destination) {
  // A source that cannot be read leaves the destination as it was.
  if (auto [size, err] = fs::fileSize(source); err) return err;
  if (Error err = fs::copyFileSynced(source, destination)) return err;
  return copyPermissions(source, destination);
}

Error applyUpdate(const std::vector<std::string>& args) {
  if (args.size() != 3 && args.size() != 4) return Error::make("invalid updater arguments");
  std::optional<int64_t> pid = parseProcessId(args[2]);
  if (!pid) return Error::make("invalid parent process id");
  {
    auto [parent, openErr] = openProcess(*pid);
    if (openErr) return openErr;
    auto [result, waitErr] = parent.waitForEnd(kNoTimeLimit);
    if (waitErr) return waitErr;
  }
  std::vector<std::string> relaunch;
  if (args.size() == 4) relaunch = {"--config", args[3]};
  return installUpdate(args[0], args[1], relaunch, kUpdateHealthWindowMs);
}

Error installUpdate(const std::string& payload, const std::string& target,
                    const std::vector<std::string>& relaunchArgs, int64_t healthWindowMs) {
  std::string backup = target + ".previous";
  std::string dir = fs::dirName(target);
  // A backup left by an earlier update (and a copy of one that never got
  // finished) is no backup of this executable.
  for (const std::string& stale : {backup, backup + ".tmp"}) {
    if (Error err = removeIfPresent(stale)) {
      return errorw("remove previous update executable: %w", err);
    }
  }
  // The payload runs as the target does (its permission bits on Linux). A
  // payload that cannot take them fails below, at its rename or its start.
  if (Error err = copyPermissions(target, payload)) logLine("update: " + err.message());
  if (Error err = keepBackup(target, backup)) return err;
  if (Error err = fs::renameReplace(payload, target)) {
    return join({err, restoreUpdate(target, backup, relaunchArgs, false)});
  }
  syncFolder(dir);

  auto [started, startErr] = startProcess(target, relaunchArgs, dir);
  if (startErr) return join({startErr, restoreUpdate(target, backup, relaunchArgs, true)});
  auto [watched, openErr] = openProcess(started);
  if (openErr) {
    return errorw("cannot monitor updated process; rollback executable preserved: %w", openErr);
  }
  if (watched.gone()) return restoreUpdate(target, backup, relaunchArgs, true);
  auto [result, waitErr] = watched.waitForEnd(healthWindowMs);
  if (waitErr) return waitErr;
  switch (result) {
    case kProcessEnded:
      return restoreUpdate(target, backup, relaunchArgs, true);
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
  return fs::replaceFileStream(
      backup, [&target](const fs::ChunkSink& put) { return fs::readChunks(target, put); },
      {.temporary = backup + ".tmp"});
}

}  // namespace bv
