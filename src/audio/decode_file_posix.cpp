/*
 * Reads files through a POSIX descriptor and gives the huge-page hint for big arrays. The
 * descriptor from open() belongs to the InputFile, and size() and read() work on it, so both keep
 * to the opened file even if its path is replaced.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "audio/decode_file.h"
#include "base/fd.h"
#include "base/fs.h"

namespace bv {

struct InputFile::Handle {
  UniqueFd fd;
};

InputFile::InputFile(std::string path, std::unique_ptr<Handle> handle)
    : path_(std::move(path)), handle_(std::move(handle)) {}

Result<std::unique_ptr<InputFile>> InputFile::open(const std::string& path) {
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return fs::nativePathError("open", path, errno);
  auto handle = std::make_unique<Handle>(Handle{std::move(f)});
  return {std::unique_ptr<InputFile>(new InputFile(path, std::move(handle))), Error()};
}

InputFile::~InputFile() = default;

Result<int64_t> InputFile::size() {
  struct stat st;
  if (::fstat(handle_->fd.get(), &st) != 0) return fs::nativePathError("stat", path_, errno);
  return {static_cast<int64_t>(st.st_size), Error()};
}

Result<size_t> InputFile::read(unsigned char* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(handle_->fd.get(), buf, len);
    if (n >= 0) return {static_cast<size_t>(n), Error()};
    // A signal that interrupts the read before any byte arrives is no error: the loop reads again.
    if (errno != EINTR) return fs::nativePathError("read", path_, errno);
  }
}

void adviseLargeArray(void* data, size_t bytes) {
#ifdef MADV_HUGEPAGE
  // Transparent huge pages cover whole 2 MiB-aligned blocks inside the array.
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  // Rounds the start up and the end down: 8 MiB at address 3 MiB gives 4..10 MiB, and an array
  // without a whole block gives no range.
  uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace bv
