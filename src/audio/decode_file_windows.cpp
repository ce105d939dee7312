/*
 * Reads files through a Win32 handle. open() widens the path, opens it and gives the handle to the
 * InputFile it returns; size() and read() then work on that handle.
 */
#include <windows.h>

#include "audio/decode_file.h"
#include "base/winhandle.h"
#include "base/wintext.h"
#include "base/fs.h"

namespace bv {

struct InputFile::Handle {
  win::Handle h;
};

InputFile::InputFile(std::string path, std::unique_ptr<Handle> handle)
    : path_(std::move(path)), handle_(std::move(handle)) {}

Result<std::unique_ptr<InputFile>> InputFile::open(const std::string& path) {
  auto [name, nameErr] = win::widenExact(path);
  if (nameErr) return wrap("open " + path, nameErr);
  // Sharing all three ways lets other programs write, rename or delete the file while it is being
  // read.
  win::Handle h(::CreateFileW(
      name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h) return fs::nativePathError("open", path, ::GetLastError());
  auto handle = std::make_unique<Handle>(Handle{std::move(h)});
  return {std::unique_ptr<InputFile>(new InputFile(path, std::move(handle))), Error()};
}

// Defined here because deleting the Handle needs its full type, which the header only declares.
InputFile::~InputFile() = default;

Result<int64_t> InputFile::size() {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(handle_->h.get(), &size)) {
    return fs::nativePathError("stat", path_, ::GetLastError());
  }
  return {static_cast<int64_t>(size.QuadPart), Error()};
}

Result<size_t> InputFile::read(unsigned char* buf, size_t len) {
  // ReadFile counts in a 32-bit DWORD, so one call asks for at most 1 GiB; a longer request comes
  // back short and the caller reads on.
  DWORD chunk = static_cast<DWORD>(std::min<size_t>(len, 1u << 30));
  DWORD n = 0;
  if (!::ReadFile(handle_->h.get(), buf, chunk, &n, nullptr)) {
    return fs::nativePathError("read", path_, ::GetLastError());
  }
  return {n, Error()};
}

// Large pages need a privilege the agent does not hold: nothing to do.
void adviseLargeArray(void*, size_t) {}

}  // namespace bv
