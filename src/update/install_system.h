// The system's side of installing an update (install_system_<platform>.cpp):
// starting a program that outlives its starter, watching a process by its
// id until it ends, and the two file operations that keep a backup of the
// executable without moving it away.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace bv {

// What a wait on a process reports, in the values of WaitForSingleObject: the
// process ended, or the time ran out while it still runs. Any other value is
// one the system gave and the caller did not expect.
inline constexpr int kProcessEnded = 0;
inline constexpr int kProcessStillRunning = 258;
// A wait without a time limit.
inline constexpr int64_t kNoTimeLimit = -1;

// A process this program started or opened. While the object lives the
// process's id names that process and no other one (on Windows the handle
// keeps it; on Linux a child of ours keeps its id until it is reaped).
class Process {
 public:
  Process() = default;
  // `started`: startProcess started it, so its end is ours to collect.
  Process(int64_t pid, std::intptr_t handle, bool gone, bool started)
      : pid_(pid), handle_(handle), gone_(gone), started_(started) {}
  Process(Process&& other) noexcept
      : pid_(other.pid_),
        handle_(std::exchange(other.handle_, -1)),
        gone_(other.gone_),
        started_(other.started_) {}
  Process& operator=(Process&& other) noexcept {
    if (this != &other) {
      close();
      pid_ = other.pid_;
      handle_ = std::exchange(other.handle_, -1);
      gone_ = other.gone_;
      started_ = other.started_;
    }
    return *this;
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { close(); }

  int64_t pid() const { return pid_; }
  // True when openProcess found that the process had already ended.
  bool gone() const { return gone_; }
  // Waits for the end of an opened process, at most limitMs milliseconds
  // (kNoTimeLimit: until it ends): kProcessEnded, kProcessStillRunning, or
  // another result the system gave. An error when the wait itself fails.
  // A process that startProcess started is reaped once it has ended (Linux);
  // any other process's end is left to its parent.
  Result<int> waitForEnd(int64_t limitMs) const;

 private:
  // Releases the handle (the platform's call).
  void close() noexcept;

  int64_t pid_ = 0;
  std::intptr_t handle_ = -1;  // a Windows process handle or a Linux pidfd; -1 for none
  bool gone_ = false;
  bool started_ = false;
};

// A file held open for reading: while the object lives, no other process
// can write it, delete it or give it another name on Windows (the handle
// shares reading only). Linux has no such share modes; there renameTo
// checks that the name still leads to the held file, and startHeld starts
// the held file itself, whatever its name leads to meanwhile. What a held
// file's owner (or root) writes into it on Linux is not kept out: that
// account can replace the executable itself as well.
class HeldFile {
 public:
  HeldFile() = default;
  HeldFile(std::string path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  HeldFile(HeldFile&& other) noexcept
      : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}
  HeldFile& operator=(HeldFile&& other) noexcept {
    if (this != &other) {
      release();
      path_ = std::move(other.path_);
      handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile() { release(); }

  // The name it was opened by (and, after renameTo, its new name).
  const std::string& path() const { return path_; }
  // The SHA-256 of its bytes, in lower-case hexadecimal, read through the
  // held handle from the start.
  Result<std::string> sha256Hex() const;
  // Renames the held file to `target` in the same folder, replacing the
  // file there, so that the file renamed is the one held and hashed
  // (Windows: through the held handle). An error that wraps
  // errPayloadChanged() when the name no longer led to the held file: on
  // Linux before the rename, when nothing has changed, or after it, when
  // `target` holds the other file.
  Error renameTo(const std::string& target);
  // Lets the file go (the platform's call); the object then holds nothing.
  void release() noexcept;

 private:
  friend Result<Process> startHeld(const HeldFile& program, const std::vector<std::string>& args,
                                   const std::string& workDir);
  std::string path_;
  std::intptr_t handle_ = -1;  // a Windows file handle or a Linux file descriptor; -1 for none
};

// "update payload changed after verification": the bytes to install are not
// the ones the agent verified.
const Error& errPayloadChanged();

// Opens the file and holds it (see HeldFile). `forRename`: renameTo will be
// called (Windows: the handle is opened with delete access). Fails when the
// file is missing or is no regular file, and on Windows when another
// process has it open for writing or deleting.
Result<HeldFile> holdFile(const std::string& path, bool forRename);

// Starts the held program as startProcess does (its name in the new
// process's arguments is its path), and the file held, not whatever its
// name leads to: on Windows the held handle keeps the name on it; on Linux
// the file is started through the holder's descriptor.
Result<Process> startHeld(const HeldFile& program, const std::vector<std::string>& args,
                          const std::string& workDir);

// Starts `program` with `args` in the folder `workDir`, on its own, so that
// it goes on when the starter ends: it inherits no handle. On Linux it
// leads a session of its own, keeps only the standard output and error (for
// the log; its input reads nothing) and takes the default signal handling. The result
// only holds the new process's id (and on Windows its handle); it never
// waits for the process.
Result<Process> startProcess(const std::string& program, const std::vector<std::string>& args,
                             const std::string& workDir);

// Opens the process with the id for waiting on its end. A process that has
// already ended gives a gone() result; any other failure is an error.
Result<Process> openProcess(int64_t pid);
// The same for a process that startProcess started.
Result<Process> openProcess(const Process& started);

// The id of this process, as openProcess takes it.
int64_t currentProcessId();

// Gives `link` the file of `existing` as a second name (a hard link); an
// error when the file system has none or `link` exists.
Error linkFile(const std::string& existing, const std::string& link);

// Gives `to` the permission bits of `from`, so that a copy of a program runs
// as the program does (POSIX; nothing to do on Windows).
Error copyPermissions(const std::string& from, const std::string& to);

}  // namespace bv
