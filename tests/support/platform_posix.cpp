/*
 * Implements the platform helpers with POSIX calls and the /proc file system. Processes are found
 * by the program file that their /proc entry links to, and are then ended through the same
 * kill-and-reap step as a single process. The functions that create links or entries return the
 * system's error text, or an empty string on success.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "support/platform.h"
#include "support/tempdir.h"

namespace bvtest {

bool underWine() {
  return false;
}

void killProcess(int64_t pid) {
  // A failed kill returns here, so there is no wait for a process that was never signalled.
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return;
  // ECHILD at once for a process that is not ours.
  while (::waitpid(static_cast<pid_t>(pid), nullptr, 0) < 0 && errno == EINTR) {
  }
}

void killProcessesIn(const std::string& dir) {
  std::error_code ec;
  // The links in /proc hold resolved paths, so the folder must be resolved too or a symbolic link
  // in it would prevent a match.
  std::filesystem::path root = std::filesystem::weakly_canonical(dir, ec);
  if (ec) return;
  // The closing slash keeps "/tmp/a" from matching a program in "/tmp/ab".
  std::string prefix = root.string() + "/";
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    // Only the all-digit names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkEc;
    std::string exe = std::filesystem::read_symlink(entry.path() / "exe", linkEc).string();
    // The link cannot be read for some processes, such as those of other users; these are passed
    // over.
    if (!linkEc && exe.compare(0, prefix.size(), prefix) == 0) killProcess(std::stoll(name));
  }
}

std::string makeSymlink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) return std::strerror(errno);
  return "";
}

std::string uninspectablePath(const std::string& dir) {
  // Looking below a regular file fails with ENOTDIR rather than ENOENT.
  std::string plain = bv::fs::joinPath(dir, "plain-file");
  writeAll(plain, "");
  return bv::fs::joinPath(plain, "inside");
}

std::vector<std::string> folderLinkKinds() {
  return {"symbolic link"};
}

std::string makeFolderLink(const std::string& kind, const std::string& target,
                           const std::string& link) {
  if (kind != "symbolic link") return "no " + kind + " on this system";
  return makeSymlink(target, link);
}

std::string makeUnconvertibleEntry(const std::string& dir, const std::string& before,
                                   const std::string& after, bool folder) {
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8.
  std::string path = bv::fs::joinPath(dir, before + "\xff\xfe" + after);
  if (folder) {
    if (::mkdir(path.c_str(), 0700) != 0) return std::strerror(errno);
    return "";
  }
  // O_EXCL makes an existing entry an error instead of opening it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return "";
}

ReadBlock::ReadBlock(const std::string& path) : path_(path) {
  if (::geteuid() == 0) {
    whyNot_ = "root reads a file without read permission";
    return;
  }
  if (::chmod(path.c_str(), 0) != 0) whyNot_ = std::strerror(errno);
}

ReadBlock::~ReadBlock() {
  // An empty whyNot_ means the constructor did change the mode, so only then is there something to
  // undo.
  if (whyNot_.empty()) ::chmod(path_.c_str(), 0600);
}

int64_t residentBytes() {
  // The second field: resident pages.
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return -1;
  // statm counts in pages: 1000 pages of 4096 bytes give 4096000.
  return resident * static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace bvtest
