#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "support/platform.h"
#include "support/tempdir.h"

namespace bvtest {

bool underWine() {
  return false;
}

void killProcess(int64_t pid) {
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return;
  // ECHILD at once for a process that is not ours.
  while (::waitpid(static_cast<pid_t>(pid), nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::string makeSymlink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) return std::strerror(errno);
  return "";
}

std::string uninspectablePath(const std::string& dir) {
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
  std::string path = bv::fs::joinPath(dir, before + "\xff\xfe" + after);
  if (folder) {
    if (::mkdir(path.c_str(), 0700) != 0) return std::strerror(errno);
    return "";
  }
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
  if (whyNot_.empty()) ::chmod(path_.c_str(), 0600);
}

}  // namespace bvtest
