// Installing an update. A running Windows executable cannot replace its own
// file, so the agent copies itself to E + ".updater.exe" and starts that
// copy as the updater (`--apply-update PAYLOAD TARGET PID SHA256 [CONFIG]`),
// then ends. The updater waits for the agent's process to end, swaps the
// executable E for the payload E + ".update" while it keeps the old one as
// E + ".previous", starts the new one and watches it for a while: one that
// ends within that time is rolled back (the old executable comes back and
// is started again with the same arguments); one that keeps running stays,
// and the backup goes.
//
// Only the bytes the agent verified are installed: the payload waits for
// the update window in a folder that others may be able to write, so the
// updater holds it (nobody else can change it meanwhile), hashes it and
// renames the held file into place only when its SHA-256 is the digest the
// agent handed over. Otherwise the payload is removed and E stays. The
// updater's own copy is held the same way from its check until it runs.
//
// Every step leaves a complete executable at E: the backup is a second name
// (or a finished copy) of the old file, never the old file moved away, and
// each swap is one rename that replaces E. A power cut or a killed updater
// leaves E old or new, never missing or partial.
//
// An install that does not keep the new executable (a rollback, or a
// failure) is told to the agent's next start in E + ".update-result"
// (update_record.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace bv {

// How long a new executable must keep running to count as healthy.
inline constexpr int64_t kUpdateHealthWindowMs = 8000;

// The agent's side: copies `executable` to executable + ".updater.exe" and
// starts the copy as the updater for `payload` and `target`, to wait for the
// process `parentPid` (the agent) to end and install the payload only with
// the SHA-256 `sha256` (lower-case hexadecimal). The copy is started only
// when its digest is the executable's, and is held from that check until
// it runs. Does not wait for the updater.
Error launchUpdateHelper(const std::string& executable, const std::string& payload,
                         const std::string& target, int64_t parentPid,
                         const std::string& configPath, const std::string& sha256);

// Copies the bytes of `source` into a fresh file that replaces `destination`
// (fs::replaceFileStream), flushed to the disk, with the source's permission
// bits so that the copy runs as a program on Linux too.
Error copyUpdateHelper(const std::string& source, const std::string& destination);

// The updater: runs with the positional arguments of its command line,
// PAYLOAD TARGET PID SHA256 [CONFIG]. Waits for the process PID to end, then
// installs with the relaunch arguments `--config CONFIG` (none without
// CONFIG) and the health window above.
Error applyUpdate(const std::vector<std::string>& args);

// Swaps `target` for `payload` when the payload's SHA-256 is `sha256`
// (lower-case hexadecimal), starts it with `relaunchArgs` in the target's
// folder and watches it for `healthWindowMs`; rolls back with restoreUpdate
// when it cannot be started or ends within the window. A payload with
// other bytes is removed, errPayloadChanged() is returned and the target
// stays (and is started again, as after a failed swap).
Error installUpdate(const std::string& payload, const std::string& target,
                    const std::string& sha256, const std::vector<std::string>& relaunchArgs,
                    int64_t healthWindowMs);

// Puts `backup` back as `target` in one rename (the file at `target` goes
// with it) and starts it with `relaunchArgs` in the target's folder.
// `removeFailed`: `target` holds a failed new executable (not the old one)
// that the rename has to remove.
Error restoreUpdate(const std::string& target, const std::string& backup,
                    const std::vector<std::string>& relaunchArgs, bool removeFailed);

// Makes `backup` a complete second copy of `target` while `target` stays in
// place: a hard link, or where the file system has none, copyBackup.
Error keepBackup(const std::string& target, const std::string& backup);
// Copies `target` to `backup` through backup + ".tmp" (fs::replaceFile),
// with the target's permission bits: `backup` never exists partly written.
Error copyBackup(const std::string& target, const std::string& backup);

}  // namespace bv
