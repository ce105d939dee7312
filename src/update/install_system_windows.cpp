// Processes through CreateProcessW and process handles.
#include <windows.h>

#include <algorithm>
#include <utility>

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
