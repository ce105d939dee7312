#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/fs.h"
#include "base/fs_platform.h"

namespace bv::fs {

namespace {

Error pathError(const char* op, const std::string& path, int errnum) {
  return fs::pathError(op, path, std::error_code(errnum, std::generic_category()));
}

}  // namespace

Error writeBytes(const std::string& path, std::string_view bytes, bool sync, bool exclusive) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return pathError("open", path, errno);
  Error err;
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = pathError("write", path, errno);
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (!err && sync && ::fsync(fd) != 0) err = pathError("sync", path, errno);
  if (::close(fd) != 0) {
    Error closeErr = pathError("close", path, errno);
    err = err ? join({err, closeErr}) : closeErr;
  }
  return err;
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return pathError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(out), Error()};
}

Error renameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return pathError("rename", from + " " + to, errno);
  return Error();
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return pathError("remove", path, errno);
  return Error();
}

Result<bool> lexists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return {true, Error()};
  if (errno == ENOENT) return {false, Error()};
  return {false, pathError("lstat", path, errno)};
}

Result<bool> isLink(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {false, pathError("lstat", path, errno)};
  return {S_ISLNK(st.st_mode), Error()};
}

Error syncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  Error err;
  if (::fsync(fd) != 0) err = pathError("sync", path, errno);
  ::close(fd);
  return err;
}

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return pathError("readlink", "/proc/self/exe", errno);
  return {std::string(buf, static_cast<size_t>(n)), Error()};
}

}  // namespace bv::fs
