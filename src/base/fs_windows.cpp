// Files through the Win32 API with UTF-16 paths. Readers share the file with
// writers and deleters, so a file that another process is writing can still
// be read.
#include <windows.h>

#include "base/fs.h"
#include "base/fs_platform.h"
#include "base/winhandle.h"
#include "base/wintext.h"

namespace bv::fs {

namespace {

// The UTF-16 form of a path; a path that is not valid UTF-8 names no file
// and is refused rather than replaced.
Result<std::wstring> wide(const char* op, const std::string& path) {
  auto [w, err] = win::widenExact(path);
  if (err) return wrap(std::string(op) + " " + path, err);
  return {std::move(w), Error()};
}

}  // namespace

Error nativePathError(std::string_view op, const std::string& path, unsigned long code) {
  return win::lastError(std::string(op) + " " + path, static_cast<DWORD>(code));
}

Result<int64_t> fileSize(const std::string& path) {
  auto [name, nameErr] = wide("stat", path);
  if (nameErr) return nameErr;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) {
    return nativePathError("stat", path, ::GetLastError());
  }
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    return nativePathError("stat", path, ERROR_DIRECTORY);
  }
  return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

Error writeBytes(const std::string& path, std::string_view bytes, Durability durability,
                 Creation creation) {
  auto [name, nameErr] = wide("open", path);
  if (nameErr) return nameErr;
  win::Handle h(::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr,
                              creation == Creation::kExclusive ? CREATE_NEW : CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return nativePathError("open", path, ::GetLastError());
  Error err;
  size_t off = 0;
  while (off < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - off, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h.get(), bytes.data() + off, chunk, &n, nullptr)) {
      err = nativePathError("write", path, ::GetLastError());
      break;
    }
    off += n;
  }
  if (!err && durability == Durability::kSynced && !::FlushFileBuffers(h.get())) {
    err = nativePathError("sync", path, ::GetLastError());
  }
  if (!h.close()) {
    Error closeErr = nativePathError("close", path, ::GetLastError());
    err = err ? join({err, closeErr}) : closeErr;
  }
  return err;
}

Result<std::string> readFile(const std::string& path) {
  auto [name, nameErr] = wide("open", path);
  if (nameErr) return nameErr;
  win::Handle h(::CreateFileW(name.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return nativePathError("open", path, ::GetLastError());
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      return nativePathError("read", path, ::GetLastError());
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return {std::move(out), Error()};
}

Error renameReplace(const std::string& from, const std::string& to) {
  auto [wideFrom, fromErr] = wide("rename", from);
  if (fromErr) return fromErr;
  auto [wideTo, toErr] = wide("rename", to);
  if (toErr) return toErr;
  if (!::MoveFileExW(wideFrom.c_str(), wideTo.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return win::lastError("rename " + from + " " + to, ::GetLastError());
  }
  return Error();
}

Result<bool> renameNoReplace(const std::string& from, const std::string& to) {
  auto [wideFrom, fromErr] = wide("rename", from);
  if (fromErr) return fromErr;
  auto [wideTo, toErr] = wide("rename", to);
  if (toErr) return toErr;
  if (::MoveFileExW(wideFrom.c_str(), wideTo.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  DWORD e = ::GetLastError();
  if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) return false;
  return win::lastError("rename " + from + " " + to, e);
}

Error removeFile(const std::string& path) {
  auto [name, nameErr] = wide("remove", path);
  if (nameErr) return nameErr;
  if (!::DeleteFileW(name.c_str())) return nativePathError("remove", path, ::GetLastError());
  return Error();
}

Result<bool> lexists(const std::string& path) {
  auto [name, nameErr] = wide("lstat", path);
  if (nameErr) return {false, nameErr};
  // The attributes of the entry itself: a link is not followed.
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) {
    return {true, Error()};
  }
  DWORD e = ::GetLastError();
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {false, Error()};
  return {false, nativePathError("lstat", path, e)};
}

Result<bool> isLink(const std::string& path) {
  auto [name, nameErr] = wide("lstat", path);
  if (nameErr) return {false, nameErr};
  DWORD attrs = ::GetFileAttributesW(name.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES)
    return {false, nativePathError("lstat", path, ::GetLastError())};
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return {false, Error()};
  // Symbolic links and junctions (mount points) lead elsewhere; other reparse
  // points (cloud placeholders, deduplicated files) are plain files.
  WIN32_FIND_DATAW data;
  win::FindHandle found(::FindFirstFileW(name.c_str(), &data));
  if (!found) return {true, Error()};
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
      return win::narrowExact(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::filesystem::path> nativePath(const std::string& utf8) {
  auto [w, err] = win::widenExact(utf8);
  if (err) return err;
  return {std::filesystem::path(std::move(w)), Error()};
}

Result<std::string> utf8Path(const std::filesystem::path& path) {
  return win::narrowExact(path.native());
}

std::filesystem::path toPath(const std::string& path) {
  return std::filesystem::path(win::widen(path));
}

std::string fromPath(const std::filesystem::path& path) {
  return win::narrow(path.native());
}

}  // namespace bv::fs
