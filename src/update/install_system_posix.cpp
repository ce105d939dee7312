// Processes through posix_spawn and pidfds (Linux 5.3 and later).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "base/crypto.h"
#include "base/fs.h"
#include "update/install_system.h"

extern char** environ;

namespace bv {

namespace {

Error processError(const std::string& op, int64_t pid, int code) {
  return Error::make(op + " " + std::to_string(pid) + ": " + std::strerror(code));
}

// posix_spawn's two attribute objects, destroyed on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attrs;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attrs);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attrs);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

void Process::close() noexcept {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Result<int> Process::waitForEnd(int64_t limitMs) const {
  if (gone_) return kProcessEnded;
  if (handle_ < 0) return processError("wait for process", pid_, EBADF);
  int fd = static_cast<int>(handle_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    int timeout = -1;
    if (limitMs != kNoTimeLimit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
    }
    struct pollfd p = {fd, POLLIN, 0};
    int n = ::poll(&p, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return processError("wait for process", pid_, errno);
    }
    if (n == 0) return kProcessStillRunning;
    if (p.revents & POLLNVAL) return processError("wait for process", pid_, EBADF);
    // Ended. What we started is reaped here.
    if (!started_) return kProcessEnded;
    siginfo_t info;
    while (::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED | WNOHANG) < 0 &&
           errno == EINTR) {
    }
    return kProcessEnded;
  }
}

namespace {

// Starts the program file `file` with the arguments `args` after `program`
// (its name in the new process's arguments and in errors).
Result<Process> spawn(const std::string& file, const std::string& program,
                      const std::vector<std::string>& args, const std::string& workDir) {
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  SpawnSetup setup;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  int rc = posix_spawnattr_setflags(
      &setup.attrs, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attrs, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attrs, &all);
  if (rc == 0) {
    rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&setup.actions, workDir.c_str());
  // Whatever the starter holds open (its sockets, its files) stays with it.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  if (rc != 0) return Error::make("start " + program + ": " + std::strerror(rc));

  pid_t pid = 0;
  rc = posix_spawn(&pid, file.c_str(), &setup.actions, &setup.attrs, argv.data(), environ);
  if (rc != 0) return Error::make("start " + program + ": " + std::strerror(rc));
  return Process(pid, -1, false, true);
}

}  // namespace

Result<Process> startProcess(const std::string& program, const std::vector<std::string>& args,
                             const std::string& workDir) {
  return spawn(program, program, args, workDir);
}

Result<Process> startHeld(const HeldFile& program, const std::vector<std::string>& args,
                          const std::string& workDir) {
  if (program.handle_ < 0) return Error::make("start " + program.path() + ": not held");
  // The holder's descriptor names the held file whatever its name leads to
  // now; posix_spawn returns once the new program runs, and the descriptor
  // is open until then. (The new process's own descriptors are closed
  // before it starts the program: the holder's name of it is used.)
  std::string file =
      "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(program.handle_);
  return spawn(file, program.path(), args, workDir);
}

void HeldFile::release() noexcept {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Result<HeldFile> holdFile(const std::string& path, bool) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fs::nativePathError("open", path, errno);
  HeldFile held(path, fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fs::nativePathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::make("open " + path + ": not a regular file");
  return held;
}

Result<std::string> HeldFile::sha256Hex() const {
  if (handle_ < 0) return fs::nativePathError("read", path_, EBADF);
  Sha256 digest;
  std::string buf(1 << 16, '\0');
  for (off_t at = 0;;) {
    ssize_t n = ::pread(static_cast<int>(handle_), buf.data(), buf.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fs::nativePathError("read", path_, errno);
    }
    if (n == 0) break;
    digest.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    at += n;
  }
  return hexEncode(digest.finish());
}

namespace {

// Whether `path` names the file (not following a link); false when nothing
// has the name.
Result<bool> names(const std::string& path, const struct stat& file) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fs::nativePathError("stat", path, errno);
  }
  return st.st_dev == file.st_dev && st.st_ino == file.st_ino;
}

}  // namespace

Error HeldFile::renameTo(const std::string& target) {
  struct stat held;
  if (handle_ < 0 || ::fstat(static_cast<int>(handle_), &held) != 0) {
    return fs::nativePathError("stat", path_, handle_ < 0 ? EBADF : errno);
  }
  // Linux renames names, not open files: the name is checked to lead to the
  // held file right before the rename, and the target right after it. What
  // was given the name in between is found at the target, and the caller
  // puts the previous file back before anything starts it.
  auto [before, beforeErr] = names(path_, held);
  if (beforeErr) return beforeErr;
  if (!before) return errPayloadChanged();
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    return fs::nativePathError("rename", path_ + " " + target, errno);
  }
  path_ = target;
  auto [after, afterErr] = names(target, held);
  if (afterErr) return afterErr;
  if (!after) return errPayloadChanged();
  return Error();
}

namespace {

Result<Process> openPid(int64_t pid, bool started) {
  if (pid <= 0 || pid > INT_MAX) return processError("open process", pid, EINVAL);
  // Closed on exec by the kernel: it never reaches a program started later.
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) {
    if (errno == ESRCH) return Process(pid, -1, true, started);
    return processError("open process", pid, errno);
  }
  return Process(pid, static_cast<std::intptr_t>(fd), false, started);
}

}  // namespace

Result<Process> openProcess(int64_t pid) {
  return openPid(pid, false);
}

Result<Process> openProcess(const Process& started) {
  return openPid(started.pid(), true);
}

int64_t currentProcessId() {
  return ::getpid();
}

Error linkFile(const std::string& existing, const std::string& link) {
  if (::link(existing.c_str(), link.c_str()) != 0) {
    return fs::nativePathError("link", existing + " " + link, errno);
  }
  return Error();
}

Error copyPermissions(const std::string& from, const std::string& to) {
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) return fs::nativePathError("stat", from, errno);
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return fs::nativePathError("chmod", to, errno);
  return Error();
}

}  // namespace bv
