#include <windows.h>

#include "audio/decode_file.h"
#include "base/wintext.h"

namespace bv {

namespace {

HANDLE handleOf(intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

Error pathError(const char* op, const std::string& path, DWORD code) {
  return win::lastError(std::string(op) + " " + path, code);
}

}  // namespace

Result<int64_t> statFileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(win::widen(path).c_str(), GetFileExInfoStandard, &data)) {
    return {0, pathError("stat", path, ::GetLastError())};
  }
  int64_t size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return {size, Error()};
}

Result<std::unique_ptr<InputFile>> InputFile::open(const std::string& path) {
  HANDLE h =
      ::CreateFileW(win::widen(path).c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return pathError("open", path, ::GetLastError());
  return {std::unique_ptr<InputFile>(new InputFile(path, reinterpret_cast<intptr_t>(h))), Error()};
}

InputFile::~InputFile() {
  ::CloseHandle(handleOf(handle_));
}

Result<int64_t> InputFile::size() {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(handleOf(handle_), &size)) {
    return {0, pathError("stat", path_, ::GetLastError())};
  }
  return {static_cast<int64_t>(size.QuadPart), Error()};
}

Result<size_t> InputFile::read(unsigned char* buf, size_t len) {
  DWORD chunk = static_cast<DWORD>(std::min<size_t>(len, 1u << 30));
  DWORD n = 0;
  if (!::ReadFile(handleOf(handle_), buf, chunk, &n, nullptr)) {
    return {0, pathError("read", path_, ::GetLastError())};
  }
  return {n, Error()};
}

// Large pages need a privilege the agent does not hold: nothing to do.
void adviseLargeArray(void*, size_t) {}

}  // namespace bv
