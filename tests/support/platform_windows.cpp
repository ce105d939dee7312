/*
 * Implements the platform helpers with the Win32 API. Paths arrive as UTF-8 with either slash and
 * are widened, and mostly turned to backslashes, before a system call sees them. Processes are
 * found by walking a snapshot and comparing image paths with the folder. Creating a link is
 * followed by a check that it exists, since success reported by the system is not enough under
 * Wine.
 */
#include <windows.h>
// windows.h first
#include <psapi.h>
#include <tlhelp32.h>
#include <winioctl.h>

#include <cstring>
#include <cwctype>
#include <vector>

#include "base/fs.h"
#include "base/wintext.h"
#include "support/platform.h"

namespace bvtest {

bool underWine() {
  // Wine's ntdll exports its version; Windows' does not.
  static const bool wine = [] {
    // ntdll is loaded in every process, so its handle can be looked up without loading it or
    // releasing it afterwards.
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

void killProcess(int64_t pid) {
  // SYNCHRONIZE is needed for the wait below; with PROCESS_TERMINATE alone the wait would fail.
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return;
  // TerminateProcess only starts the end of the process. The wait, at most 10 seconds, lets it
  // finish, so that its program file is no longer in use.
  if (::TerminateProcess(h, 1)) ::WaitForSingleObject(h, 10000);
  ::CloseHandle(h);
}

namespace {

// Brings a path into one form for comparing: "C:/Temp/A" and "c:\temp\a" both become "c:\temp\a".
std::wstring foldedPath(std::wstring p) {
  for (auto& c : p) {
    if (c == L'/') c = L'\\';
    c = static_cast<wchar_t>(::towlower(c));
  }
  return p;
}

}  // namespace

void killProcessesIn(const std::string& dir) {
  wchar_t full[MAX_PATH * 4];
  DWORD n = ::GetFullPathNameW(bv::win::widen(dir).c_str(), MAX_PATH * 4, full, nullptr);
  // A result of zero is a failure, and one as large as the buffer or larger is the size that would
  // have been needed, so the buffer holds no usable path.
  if (n == 0 || n >= MAX_PATH * 4) return;
  std::wstring prefix = foldedPath(std::wstring(full, n));
  // The closing backslash keeps "c:\a" from matching a program in "c:\ab"; a drive root already
  // has one.
  if (prefix.empty() || prefix.back() != L'\\') prefix += L'\\';
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W pe{};
  // Process32FirstW fails unless the size is set beforehand.
  pe.dwSize = sizeof pe;
  for (BOOL more = ::Process32FirstW(snap, &pe); more; more = ::Process32NextW(snap, &pe)) {
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE,
                             FALSE, pe.th32ProcessID);
    // Processes that this one may not open, such as protected system ones, are passed over.
    if (h == nullptr) continue;
    wchar_t image[MAX_PATH * 4];
    DWORD len = MAX_PATH * 4;
    // On input len is the room in the buffer, on output the length of the path. The && order means
    // that a process is ended only after its path was read and found to start with the folder.
    if (::QueryFullProcessImageNameW(h, 0, image, &len) &&
        foldedPath(std::wstring(image, len)).rfind(prefix, 0) == 0 && ::TerminateProcess(h, 1)) {
      ::WaitForSingleObject(h, 10000);
    }
    ::CloseHandle(h);
  }
  ::CloseHandle(snap);
}

std::string makeSymlink(const std::string& target, const std::string& link) {
  std::wstring wt = bv::win::widen(target);
  // A link stores its target as text, and forward slashes in it are not converted when the link is
  // followed.
  for (auto& c : wt) {
    if (c == L'/') c = L'\\';
  }
  // The flag lets a process without elevation create the link when developer mode is on.
  if (!::CreateSymbolicLinkW(bv::win::widen(link).c_str(), wt.c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return bv::win::errorText(::GetLastError());
  }
  // Wine reports success without making a link.
  if (!bv::fs::lexists(link).valueOr(false)) return "the system did not create the link";
  return "";
}

std::string uninspectablePath(const std::string& dir) {
  // "<" is not allowed in a Windows file name, so the system rejects the name itself instead of
  // reporting a missing file.
  return bv::fs::joinPath(dir, "bad<name");
}

namespace {

std::wstring nativeWide(const std::string& path) {
  std::wstring w = bv::win::widen(path);
  for (auto& c : w) {
    if (c == L'/') c = L'\\';
  }
  return w;
}

// A junction (mount point) at `link` to the folder `target`: an empty
// folder given a mount-point reparse point, as "mklink /J" makes one.
std::string makeJunction(const std::string& target, const std::string& link) {
  std::wstring wlink = nativeWide(link);
  // A junction stores an absolute path, so a relative target is completed first.
  wchar_t full[MAX_PATH];
  DWORD n = ::GetFullPathNameW(nativeWide(target).c_str(), MAX_PATH, full, nullptr);
  if (n == 0 || n >= MAX_PATH) return bv::win::errorText(::GetLastError());
  std::wstring print(full, n);
  // The system follows the substitute name, which must be in the NT form with this prefix; the
  // print name is only for display.
  std::wstring substitute = L"\\??\\" + print;
  if (!::CreateDirectoryW(wlink.c_str(), nullptr)) return bv::win::errorText(::GetLastError());
  // Backup semantics are required to open a folder at all, and the reparse flag opens the folder
  // itself rather than what it may point to.
  HANDLE h = ::CreateFileW(wlink.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::string err = bv::win::errorText(::GetLastError());
    ::RemoveDirectoryW(wlink.c_str());
    return err;
  }
  // REPARSE_DATA_BUFFER with its MountPointReparseBuffer: tag, data length,
  // reserved, then the offsets and lengths (bytes) of the two names, then the
  // names, each ended by a NUL.
  size_t subBytes = substitute.size() * sizeof(wchar_t);
  size_t printBytes = print.size() * sizeof(wchar_t);
  // The first 8 bytes are the four 16-bit offsets and lengths. For "C:\t" the print name takes 8
  // bytes and the substitute name 16, so this is 8 + 16 + 2 + 8 + 2 = 36.
  size_t dataBytes = 8 + subBytes + sizeof(wchar_t) + printBytes + sizeof(wchar_t);
  // Another 8 bytes hold the tag, data length and reserved field. Filling with zeros already
  // supplies the reserved field and the NUL after each name.
  std::vector<unsigned char> buf(8 + dataBytes, 0);
  auto put32 = [&](size_t at, DWORD v) { std::memcpy(&buf[at], &v, 4); };
  auto put16 = [&](size_t at, size_t v) {
    WORD w = static_cast<WORD>(v);
    std::memcpy(&buf[at], &w, 2);
  };
  put32(0, IO_REPARSE_TAG_MOUNT_POINT);
  // The data length leaves out the 8-byte header: 36 for a buffer of 44 bytes.
  put16(4, dataBytes);
  put16(8, 0);
  put16(10, subBytes);
  // Offsets count from the start of the names at byte 16, and the print name follows the NUL of
  // the first: 16 + 2 = 18 in the example. The lengths leave the NULs out.
  put16(12, subBytes + sizeof(wchar_t));
  put16(14, printBytes);
  std::memcpy(&buf[16], substitute.data(), subBytes);
  std::memcpy(&buf[16 + subBytes + sizeof(wchar_t)], print.data(), printBytes);
  DWORD returned = 0;
  BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(),
                              static_cast<DWORD>(buf.size()), nullptr, 0, &returned, nullptr);
  // Read before CloseHandle, which could overwrite the error.
  DWORD e = ::GetLastError();
  ::CloseHandle(h);
  // Without its reparse point the new folder would stay behind as an ordinary empty one.
  if (!ok) {
    ::RemoveDirectoryW(wlink.c_str());
    return bv::win::errorText(e);
  }
  return "";
}

}  // namespace

std::vector<std::string> folderLinkKinds() {
  return {"symbolic link", "junction"};
}

std::string makeFolderLink(const std::string& kind, const std::string& target,
                           const std::string& link) {
  std::string err;
  if (kind == "junction") {
    err = makeJunction(target, link);
  } else if (kind == "symbolic link") {
    // Windows distinguishes links to files from links to folders, so the directory flag is needed
    // for this one to work as a folder.
    if (!::CreateSymbolicLinkW(
            nativeWide(link).c_str(), nativeWide(target).c_str(),
            SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
      err = bv::win::errorText(::GetLastError());
    }
  } else {
    return "no " + kind + " on this system";
  }
  if (!err.empty()) return err;
  // Wine may report success without making a link.
  if (!bv::fs::isLink(link).valueOr(false)) return "the system did not make a " + kind;
  return "";
}

std::string makeUnconvertibleEntry(const std::string& dir, const std::string& before,
                                   const std::string& after, bool folder) {
  // The surrogate is added after widening, because UTF-8 text has no valid form for it.
  std::wstring path =
      nativeWide(dir) + L"\\" + bv::win::widen(before) + L"\xD800" + bv::win::widen(after);
  if (folder) {
    if (!::CreateDirectoryW(path.c_str(), nullptr)) return bv::win::errorText(::GetLastError());
    return "";
  }
  // CREATE_NEW fails when the name already exists, so success means that a new file was made.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return bv::win::errorText(::GetLastError());
  ::CloseHandle(h);
  return "";
}

ReadBlock::ReadBlock(const std::string& path) : path_(path) {
  // Reading not shared, deleting shared: the file cannot be read, but a
  // rename may still replace it.
  HANDLE h = ::CreateFileW(nativeWide(path).c_str(), GENERIC_READ, FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // The failed handle is not stored: handle_ stays null, and the destructor then has nothing to
  // close.
  if (h == INVALID_HANDLE_VALUE) {
    whyNot_ = bv::win::errorText(::GetLastError());
    return;
  }
  handle_ = h;
}

ReadBlock::~ReadBlock() {
  // Closing the handle ends the block; the file itself was not changed.
  if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
}

int64_t residentBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return static_cast<int64_t>(counters.WorkingSetSize);
}

}  // namespace bvtest
