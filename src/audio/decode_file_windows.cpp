#include <windows.h>

#include "audio/decode_file.h"
#include "base/winhandle.h"
#include "base/wintext.h"

namespace bv {

namespace {

Error pathError(const char* op, const std::string& path, DWORD code) {
  return win::lastError(std::string(op) + " " + path, code);
}

}  // namespace

struct InputFile::Handle {
  win::Handle h;
};

InputFile::InputFile(std::string path, std::unique_ptr<Handle> handle)
    : path_(std::move(path)), handle_(std::move(handle)) {}

Result<int64_t> statFileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  auto [name, nameErr] = win::widenExact(path);
  if (nameErr) return {0, wrap("stat " + path, nameErr)};
  if (!::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) {
    return {0, pathError("stat", path, ::GetLastError())};
  }
  int64_t size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return {size, Error()};
}

Result<std::unique_ptr<InputFile>> InputFile::open(const std::string& path) {
  auto [name, nameErr] = win::widenExact(path);
  if (nameErr) return wrap("open " + path, nameErr);
  win::Handle h(::CreateFileW(
      name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h) return pathError("open", path, ::GetLastError());
  auto handle = std::make_unique<Handle>(Handle{std::move(h)});
  return {std::unique_ptr<InputFile>(new InputFile(path, std::move(handle))), Error()};
}

InputFile::~InputFile() = default;

Result<int64_t> InputFile::size() {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(handle_->h.get(), &size)) {
    return {0, pathError("stat", path_, ::GetLastError())};
  }
  return {static_cast<int64_t>(size.QuadPart), Error()};
}

Result<size_t> InputFile::read(unsigned char* buf, size_t len) {
  DWORD chunk = static_cast<DWORD>(std::min<size_t>(len, 1u << 30));
  DWORD n = 0;
  if (!::ReadFile(handle_->h.get(), buf, chunk, &n, nullptr)) {
    return {0, pathError("read", path_, ::GetLastError())};
  }
  return {n, Error()};
}

// Large pages need a privilege the agent does not hold: nothing to do.
void adviseLargeArray(void*, size_t) {}

}  // namespace bv
