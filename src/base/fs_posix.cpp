/*
 * Implements the file operations on Linux system calls, naming the operation and the path in the
 * errors it returns. Contents move through writeStream and readChunks, which trade pieces of bytes
 * with a callback, so a file need not fit in memory. Descriptors are held by UniqueFd, whose
 * closing goes through FdTraits::close, so early returns do not leak them. A rename becomes
 * durable in two steps: the data is written with kSynced first, and the folder is passed to
 * syncDir after the rename.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"
#include "base/fs_platform.h"

namespace bv {

bool FdTraits::close(int fd) noexcept {
  // Linux releases the descriptor even when close reports EINTR: never again.
  return ::close(fd) == 0;
}

}  // namespace bv

namespace bv::fs {

// The generic category is the one for errno values, so the code compares equal to std::errc
// conditions such as no_such_file_or_directory.
Error nativePathError(std::string_view op, const std::string& path, unsigned long code) {
  return pathError(op, path, std::error_code(static_cast<int>(code), std::generic_category()));
}

Result<int64_t> fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return nativePathError("stat", path, errno);
  // stat succeeded here and errno says nothing, so the code is supplied by hand.
  if (S_ISDIR(st.st_mode)) return nativePathError("stat", path, EISDIR);
  return {static_cast<int64_t>(st.st_size), Error()};
}

Error writeStream(const std::string& path, Durability durability, Creation creation,
                  const std::function<Error(const ChunkSink&)>& fill) {
  // O_EXCL also refuses a symbolic link standing at the path, even a dangling one, whereas O_TRUNC
  // follows it. The mode 0600 applies only to a file made here; a truncated one keeps its
  // permissions.
  int flags =
      O_WRONLY | O_CREAT | O_CLOEXEC | (creation == Creation::kExclusive ? O_EXCL : O_TRUNC);
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd) return nativePathError("open", path, errno);
  Error err = fill([&](std::string_view bytes) {
    size_t off = 0;
    // write may take fewer bytes than offered: if 60 of 100 go in, off becomes 60 and the next
    // call offers the remaining 40.
    while (off < bytes.size()) {
      ssize_t n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return nativePathError("write", path, errno);
      }
      off += static_cast<size_t>(n);
    }
    return Error();
  });
  if (!err && durability == Durability::kSynced && ::fsync(fd.get()) != 0) {
    err = nativePathError("sync", path, errno);
  }
  // Closed explicitly so that a failure can be returned; it is joined to an earlier error rather
  // than hiding it. A partly written file stays on the disk for the caller to remove.
  if (!fd.close()) {
    Error closeErr = nativePathError("close", path, errno);
    err = err ? join({err, closeErr}) : closeErr;
  }
  return err;
}

Error readChunks(const std::string& path, const std::function<Error(std::string_view)>& each) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return nativePathError("open", path, errno);
  // One buffer serves every read, so a piece is valid only during its call of `each`. With full
  // reads, 150000 bytes arrive as 65536, 65536 and 18928; an empty file causes no call.
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return nativePathError("read", path, errno);
    }
    if (n == 0) return Error();
    if (Error err = each(std::string_view(buf.data(), static_cast<size_t>(n)))) return err;
  }
}

Error renameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return nativePathError("rename", from + " " + to, errno);
  return Error();
}

Result<bool> renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) return nativePathError("rename", from + " " + to, errno);
  // A file system without the flag: a hard link claims the name in one step.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return nativePathError("rename", from + " " + to, errno);
  }
  // The old name goes only after the new one exists, so the file is never without a name; for a
  // moment it has both.
  if (::unlink(from.c_str()) != 0) return nativePathError("rename", from + " " + to, errno);
  return true;
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return nativePathError("remove", path, errno);
  return Error();
}

Result<bool> lexists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return {true, Error()};
  // Only ENOENT means absent. A parent that is a regular file gives ENOTDIR, which is returned as
  // an error.
  if (errno == ENOENT) return {false, Error()};
  return {false, nativePathError("lstat", path, errno)};
}

Result<bool> isLink(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {false, nativePathError("lstat", path, errno)};
  return {S_ISLNK(st.st_mode), Error()};
}

Error syncDir(const std::string& path) {
  // A read-only descriptor is enough for fsync, and O_DIRECTORY makes the open fail on anything
  // but a folder.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return nativePathError("open", path, errno);
  if (::fsync(fd.get()) != 0) return nativePathError("sync", path, errno);
  return Error();
}

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the string's length comes from n.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return nativePathError("readlink", "/proc/self/exe", errno);
  return {std::string(buf, static_cast<size_t>(n)), Error()};
}

Result<std::filesystem::path> fullPath(const std::string& text,
                                       const std::filesystem::path& native) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(native, ec);
  if (ec) return pathError("abs", text, ec);
  return {std::move(abs), Error()};
}

bool refusesNameElement(std::string_view) {
  return false;
}

// A POSIX path is a byte string: every text converts, both ways, as it is.
Result<std::filesystem::path> nativePath(const std::string& utf8) {
  return {std::filesystem::path(utf8), Error()};
}

Result<std::string> utf8Path(const std::filesystem::path& path) {
  return {path.native(), Error()};
}

std::filesystem::path toPath(const std::string& path) {
  return std::filesystem::path(path);
}

std::string fromPath(const std::filesystem::path& path) {
  return path.native();
}

}  // namespace bv::fs
