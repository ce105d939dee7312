// Processes through CreateProcessW and process handles.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/wincmdline.h"
#include "base/wintext.h"
#include "update/install_system.h"

namespace bv {

namespace {

HANDLE asHandle(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

Error processError(const std::string& op, int64_t pid, DWORD code) {
  return win::lastError(op + " " + std::to_string(pid), code);
}

}  // namespace

void Process::close() noexcept {
  if (handle_ != -1) ::CloseHandle(asHandle(handle_));
  handle_ = -1;
}

Result<int> Process::waitForEnd(int64_t limitMs) const {
  if (gone_) return kProcessEnded;
  if (handle_ == -1) return processError("wait for process", pid_, ERROR_INVALID_HANDLE);
  // INFINITE is the largest DWORD: a limit is kept below it.
  DWORD limit =
      limitMs == kNoTimeLimit
          ? INFINITE
          : static_cast<DWORD>(std::min<int64_t>(std::max<int64_t>(limitMs, 0), INFINITE - 1));
  DWORD result = ::WaitForSingleObject(asHandle(handle_), limit);
  if (result == WAIT_FAILED) return processError("wait for process", pid_, ::GetLastError());
  return static_cast<int>(result);
}

Result<Process> startProcess(const std::string& program, const std::vector<std::string>& args,
                             const std::string& workDir) {
  auto [app, appErr] = win::widenExact(program);
  if (appErr) return wrap("start " + program, appErr);
  auto [dir, dirErr] = win::widenExact(workDir);
  if (dirErr) return wrap("start " + program, dirErr);
  std::vector<std::wstring> wideArgs;
  for (const auto& arg : args) {
    auto [w, err] = win::widenExact(arg);
    if (err) return wrap("start " + program, err);
    wideArgs.push_back(std::move(w));
  }
  std::wstring line = win::commandLine(app, wideArgs);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  // No standard handles either: a windowed program has none to give, and a
  // started program must not keep a pipe of its starter open.
  si.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION pi{};
  // Out of the starter's job where the job allows it, so that a job that
  // ends its processes with the starter does not end this one; no console
  // window for a console program; no handle inherited.
  DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW;
  BOOL ok = ::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE,
                             flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, dir.c_str(), &si, &pi);
  if (!ok && ::GetLastError() == ERROR_ACCESS_DENIED) {
    ok = ::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                          dir.c_str(), &si, &pi);
  }
  if (!ok) return win::lastError("start " + program, ::GetLastError());
  ::CloseHandle(pi.hThread);
  return Process(pi.dwProcessId, reinterpret_cast<std::intptr_t>(pi.hProcess), false, true);
}

Result<Process> startHeld(const HeldFile& program, const std::vector<std::string>& args,
                          const std::string& workDir) {
  // The held handle shares reading only: the name leads to the held file
  // until it is released, and the loader's own opening (for reading and
  // executing) goes along with it.
  if (program.handle_ == -1) return Error::make("start " + program.path() + ": not held");
  return startProcess(program.path(), args, workDir);
}

void HeldFile::release() noexcept {
  if (handle_ != -1) ::CloseHandle(asHandle(handle_));
  handle_ = -1;
}

Result<HeldFile> holdFile(const std::string& path, bool forRename) {
  auto [name, nameErr] = win::widenExact(path);
  if (nameErr) return wrap("open " + path, nameErr);
  // Sharing reading only: no other handle may write, delete or rename the
  // file while this one is open, and one that already has it open for any
  // of these makes this opening fail.
  DWORD access = GENERIC_READ | (forRename ? DELETE : 0);
  HANDLE h = ::CreateFileW(name.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fs::nativePathError("open", path, ::GetLastError());
  HeldFile held(path, reinterpret_cast<std::intptr_t>(h));
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) {
    return fs::nativePathError("stat", path, ::GetLastError());
  }
  if (::GetFileType(h) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return Error::make("open " + path + ": not a regular file");
  }
  return held;
}

Result<std::string> HeldFile::sha256Hex() const {
  if (handle_ == -1) return fs::nativePathError("read", path_, ERROR_INVALID_HANDLE);
  HANDLE h = asHandle(handle_);
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(h, start, nullptr, FILE_BEGIN)) {
    return fs::nativePathError("read", path_, ::GetLastError());
  }
  Sha256 digest;
  std::string buf(1 << 16, '\0');
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      return fs::nativePathError("read", path_, ::GetLastError());
    }
    if (n == 0) break;
    digest.update(std::string_view(buf.data(), n));
  }
  return hexEncode(digest.finish());
}

Error HeldFile::renameTo(const std::string& target) {
  if (handle_ == -1) return fs::nativePathError("rename", path_, ERROR_INVALID_HANDLE);
  auto [name, nameErr] = win::widenExact(target);
  if (nameErr) return wrap("rename " + path_ + " " + target, nameErr);
  // Renamed through the held handle: the file renamed is the one held,
  // whatever another process did with the names meanwhile (it could not
  // rename or delete this one).
  size_t nameBytes = name.size() * sizeof(wchar_t);
  size_t size = offsetof(FILE_RENAME_INFO, FileName) + nameBytes + sizeof(wchar_t);
  std::vector<std::uint64_t> buf((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(info->FileName, name.c_str(), nameBytes + sizeof(wchar_t));
  if (!::SetFileInformationByHandle(asHandle(handle_), FileRenameInfo, info,
                                    static_cast<DWORD>(size))) {
    return fs::nativePathError("rename", path_ + " " + target, ::GetLastError());
  }
  path_ = target;
  return Error();
}

Result<Process> openProcess(int64_t pid) {
  if (pid <= 0 || pid > static_cast<int64_t>(MAXDWORD)) {
    return processError("open process", pid, ERROR_INVALID_PARAMETER);
  }
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) {
    DWORD code = ::GetLastError();
    // No process has the id (any more).
    if (code == ERROR_INVALID_PARAMETER) return Process(pid, -1, true, false);
    return processError("open process", pid, code);
  }
  return Process(pid, reinterpret_cast<std::intptr_t>(h), false, false);
}

Result<Process> openProcess(const Process& started) {
  // The handle startProcess holds keeps the id from going to another
  // process; the wait itself collects nothing on Windows.
  return openProcess(started.pid());
}

int64_t currentProcessId() {
  return ::GetCurrentProcessId();
}

Error linkFile(const std::string& existing, const std::string& link) {
  auto [from, fromErr] = win::widenExact(existing);
  if (fromErr) return wrap("link " + existing, fromErr);
  auto [to, toErr] = win::widenExact(link);
  if (toErr) return wrap("link " + link, toErr);
  if (!::CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) {
    return fs::nativePathError("link", existing + " " + link, ::GetLastError());
  }
  return Error();
}

Error copyPermissions(const std::string&, const std::string&) {
  // A Windows program runs whatever its permission bits: the copy's
  // default access is the folder's.
  return Error();
}

}  // namespace bv
