// Files through the Win32 API with UTF-16 paths. Readers share the file with
// writers and deleters, so a file that another process is writing can still
// be read.
#include <windows.h>

#include <algorithm>
#include <vector>

#include "base/fs.h"
#include "base/fs_platform.h"
#include "base/strings.h"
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

Error writeStream(const std::string& path, Durability durability, Creation creation,
                  const std::function<Error(const ChunkSink&)>& fill) {
  auto [name, nameErr] = wide("open", path);
  if (nameErr) return nameErr;
  win::Handle h(::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr,
                              creation == Creation::kExclusive ? CREATE_NEW : CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return nativePathError("open", path, ::GetLastError());
  Error err = fill([&](std::string_view bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - off, 1u << 30));
      DWORD n = 0;
      if (!::WriteFile(h.get(), bytes.data() + off, chunk, &n, nullptr)) {
        return nativePathError("write", path, ::GetLastError());
      }
      off += n;
    }
    return Error();
  });
  if (!err && durability == Durability::kSynced && !::FlushFileBuffers(h.get())) {
    err = nativePathError("sync", path, ::GetLastError());
  }
  if (!h.close()) {
    Error closeErr = nativePathError("close", path, ::GetLastError());
    err = err ? join({err, closeErr}) : closeErr;
  }
  return err;
}

Error readChunks(const std::string& path, const std::function<Error(std::string_view)>& each) {
  auto [name, nameErr] = wide("open", path);
  if (nameErr) return nameErr;
  win::Handle h(::CreateFileW(name.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return nativePathError("open", path, ::GetLastError());
  std::vector<char> buf(65536);
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      return nativePathError("read", path, ::GetLastError());
    }
    if (n == 0) return Error();
    if (Error err = each(std::string_view(buf.data(), n))) return err;
  }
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

Result<std::filesystem::path> fullPath(const std::string& text,
                                       const std::filesystem::path& native) {
  const std::wstring& name = native.native();
  if (name.empty()) return nativePathError("abs", text, ERROR_INVALID_NAME);
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFullPathNameW(name.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return nativePathError("abs", text, ::GetLastError());
    if (n < buf.size()) {
      buf.resize(n);
      return {std::filesystem::path(std::move(buf)), Error()};
    }
    buf.resize(n);  // n counts the terminating NUL when the buffer was short
  }
}

namespace {

// The names that open a device in every folder, compared without case and
// without an extension ("nul.txt" is NUL too): the DOS devices, and COM and
// LPT with a digit or a superscript one, two or three.
bool isDeviceName(std::string_view element) {
  std::string_view stem = element.substr(0, element.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper = asciiUpper(stem);
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (upper == device) return true;
  }
  if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0)) {
    return false;
  }
  std::string_view digit = std::string_view(upper).substr(3);
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" ||
         digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

}  // namespace

bool refusesNameElement(std::string_view element) {
  if (element.empty()) return false;
  // Windows drops them when it opens the name: "a.mp3." is "a.mp3".
  if (element.back() == '.' || element.back() == ' ') return true;
  for (char c : element) {
    // ':' names a stream ("a.mp3:x") or a drive; the others are wildcards,
    // redirections or control characters that no Windows name holds.
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::string_view("<>:\"|?*").find(c) != std::string_view::npos) {
      return true;
    }
  }
  return isDeviceName(element);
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
