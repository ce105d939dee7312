// Files through the Win32 API with UTF-16 paths. Readers share the file with
// writers and deleters, so a file that another process is writing can still
// be read.
#include <windows.h>

#include "base/fs.h"
#include "base/fs_platform.h"
#include "base/wintext.h"

namespace bv::fs {

namespace {

Error pathError(const char* op, const std::string& path, DWORD code) {
  return win::lastError(std::string(op) + " " + path, code);
}

}  // namespace

Error writeBytes(const std::string& path, std::string_view bytes, bool sync, bool exclusive) {
  HANDLE h = ::CreateFileW(win::widen(path).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           exclusive ? CREATE_NEW : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return pathError("open", path, ::GetLastError());
  Error err;
  size_t off = 0;
  while (off < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - off, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data() + off, chunk, &n, nullptr)) {
      err = pathError("write", path, ::GetLastError());
      break;
    }
    off += n;
  }
  if (!err && sync && !::FlushFileBuffers(h)) err = pathError("sync", path, ::GetLastError());
  if (!::CloseHandle(h)) {
    Error closeErr = pathError("close", path, ::GetLastError());
    err = err ? join({err, closeErr}) : closeErr;
  }
  return err;
}

Result<std::string> readFile(const std::string& path) {
  HANDLE h = ::CreateFileW(win::widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return pathError("open", path, ::GetLastError());
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD e = ::GetLastError();
      ::CloseHandle(h);
      return pathError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  ::CloseHandle(h);
  return {std::move(out), Error()};
}

Error renameReplace(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(win::widen(from).c_str(), win::widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return win::lastError("rename " + from + " " + to, ::GetLastError());
  }
  return Error();
}

Error removeFile(const std::string& path) {
  if (!::DeleteFileW(win::widen(path).c_str())) {
    return pathError("remove", path, ::GetLastError());
  }
  return Error();
}

Result<bool> lexists(const std::string& path) {
  // The attributes of the entry itself: a link is not followed.
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (::GetFileAttributesExW(win::widen(path).c_str(), GetFileExInfoStandard, &data)) {
    return {true, Error()};
  }
  DWORD e = ::GetLastError();
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {false, Error()};
  return {false, pathError("lstat", path, e)};
}

Result<bool> isLink(const std::string& path) {
  DWORD attrs = ::GetFileAttributesW(win::widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return {false, pathError("lstat", path, ::GetLastError())};
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return {false, Error()};
  // Symbolic links and junctions (mount points) lead elsewhere; other reparse
  // points (cloud placeholders, deduplicated files) are plain files.
  WIN32_FIND_DATAW data;
  HANDLE h = ::FindFirstFileW(win::widen(path).c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return {true, Error()};
  ::FindClose(h);
  DWORD tag = data.dwReserved0;
  return {tag == 0 || tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT, Error()};
}

Error syncDir(const std::string&) {
  // A rename with MOVEFILE_WRITE_THROUGH is on the disk when it returns;
  // Windows has no folder flush.
  return Error();
}

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return win::lastError("GetModuleFileName", ::GetLastError());
    if (n < buf.size()) {
      buf.resize(n);
      return {win::narrow(buf), Error()};
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace bv::fs
