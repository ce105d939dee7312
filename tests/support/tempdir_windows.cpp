/*
 * Makes temporary folders and runs child processes through the Win32 API. Starting a child means
 * building its command line and environment block and passing it inheritable handles for the
 * standard streams; the process handle is then kept until the destructor closes it. The exit code
 * is read in running(), so awaitEnd() and killAndReap() call it after their own wait, and
 * endResult() relies on that.
 */
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <system_error>

#include "base/fs.h"
#include "base/wincmdline.h"
#include "base/wintext.h"
#include "gtest/gtest.h"
#include "support/tempdir.h"

namespace bvtest {

namespace {

using bv::win::narrow;
using bv::win::widen;

// The inherited environment with `extra` ("NAME=value") added; an added name
// replaces an inherited one (names compare without case, as on Windows).
std::wstring environmentBlock(const std::vector<std::string>& extra) {
  std::vector<std::wstring> entries;
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    // The system's block is a run of null-terminated strings, closed by an empty one.
    for (const wchar_t* p = env; *p != L'\0'; p += wcslen(p) + 1) entries.emplace_back(p);
    ::FreeEnvironmentStringsW(env);
  }
  auto nameOf = [](const std::wstring& e) {
    size_t eq = e.find(L'=', 1);  // "=C:=C:\..." entries start with '='
    // Without a '=' eq is npos and the whole entry is the name.
    return e.substr(0, eq);
  };
  for (const auto& add : extra) {
    std::wstring w = widen(add);
    std::wstring name = nameOf(w);
    std::erase_if(entries, [&](const std::wstring& e) {
      return _wcsicmp(nameOf(e).c_str(), name.c_str()) == 0;
    });
    // Entries added earlier are in the list as well, so of two added values for one name the last
    // one wins.
    entries.push_back(w);
  }
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  // For A=1 and B=2 the block is "A=1\0B=2\0\0": each entry brings its own null and this one marks
  // the end.
  block += L'\0';
  return block;
}

HANDLE inheritable(const std::string& path, DWORD access, DWORD disposition) {
  // The child can only use these handles if they are inheritable. The share flags let the test
  // read a capture file while the child still has it open for writing.
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  return ::CreateFileW(widen(path).c_str(), access,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

TempDir::TempDir() {
  // The counter tells apart folders that one process makes within the same clock tick.
  static std::atomic<unsigned> counter{0};
  wchar_t base[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
  // Zero means failure, and a value above MAX_PATH is the size a larger buffer would need.
  if (n == 0 || n > MAX_PATH) std::abort();
  for (;;) {
    std::string name = "bvtest-" + std::to_string(::GetCurrentProcessId()) + "-" +
                       std::to_string(::GetTickCount64()) + "-" + std::to_string(++counter);
    std::string candidate = bv::fs::joinPath(narrow(base), name);
    if (::CreateDirectoryW(widen(candidate).c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
    // Only a name that is already taken is worth another round; other errors would come back each
    // time.
    if (::GetLastError() != ERROR_ALREADY_EXISTS) std::abort();
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(bv::fs::toPath(path_), ec);
}

std::string TempDir::file(const std::string& name) const {
  return bv::fs::joinPath(path_, name);
}

std::string readAll(const std::string& path) {
  return bv::fs::readFile(path).valueOr({});
}

void writeAll(const std::string& path, const std::string& bytes) {
  if (bv::Error err = bv::fs::writeFile(path, bytes)) ADD_FAILURE() << err.message();
}

bool exists(const std::string& path) {
  return bv::fs::lexists(path).valueOr(false);
}

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env, const std::string& cwd) {
  outPath_ = io_.file("stdout");
  errPath_ = io_.file("stderr");
  std::wstring app = widen(program);
  std::vector<std::wstring> wideArgs;
  for (const auto& a : args) wideArgs.push_back(widen(a));
  std::wstring cmdline = bv::win::commandLine(app, wideArgs);
  std::wstring block = environmentBlock(env);
  std::wstring dir = widen(cwd);

  HANDLE in = inheritable("NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = inheritable(outPath_, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = inheritable(errPath_, GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets the string's own buffer. A stream
  // that could not be opened keeps the child from being started at all.
  BOOL ok = in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE &&
            err != INVALID_HANDLE_VALUE &&
            ::CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(),
                             dir.empty() ? nullptr : dir.c_str(), &si, &pi);
  // Taken before the handles are closed, since a later call may overwrite the last error.
  DWORD code = ::GetLastError();
  for (HANDLE h : {in, out, err}) {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  if (!ok) {
    ADD_FAILURE() << "start " << program << ": " << bv::win::errorText(code);
    // A child that never started counts as reaped, so wait() does not touch the null handle and
    // reports exit code -1.
    reaped_ = true;
    status_ = -1;
    return;
  }
  ::CloseHandle(pi.hThread);
  handle_ = pi.hProcess;
  pid_ = static_cast<int>(pi.dwProcessId);
}

Child::~Child() {
  if (handle_ == nullptr) return;
  // TerminateProcess only begins the end, hence the wait: the child's capture files must be closed
  // before io_, destroyed after this body, can remove its folder.
  if (!reaped_) {
    ::TerminateProcess(handle_, 1);
    ::WaitForSingleObject(handle_, 10000);
  }
  ::CloseHandle(handle_);
}

void Child::signal(int sig) {
  ADD_FAILURE() << "signal " << sig << ": Windows has no POSIX signals; use kill()";
  kill();
}

void Child::kill() {
  if (handle_ == nullptr || reaped_) return;
  if (::TerminateProcess(handle_, 1)) killed_ = true;  // fails once it has ended
}

bool Child::running() {
  if (reaped_) return false;
  // A zero timeout only asks. The wait decides, not the exit code, because the 259 reported for a
  // running process could also be a child's real result.
  if (::WaitForSingleObject(handle_, 0) != WAIT_OBJECT_0) return true;
  DWORD code = 0;
  ::GetExitCodeProcess(handle_, &code);
  status_ = static_cast<int>(code);
  reaped_ = true;
  return false;
}

bool Child::awaitEnd(std::chrono::milliseconds timeout) {
  if (!reaped_ &&
      ::WaitForSingleObject(handle_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    return false;
  }
  // The wait only showed that the child has ended; this call fetches its exit code.
  running();
  return true;
}

void Child::killAndReap() {
  kill();
  ::WaitForSingleObject(handle_, INFINITE);
  running();
}

ProcessResult Child::endResult() const {
  ProcessResult r;
  r.killed = killed_;
  // The 1 passed to TerminateProcess is not the child's own result, so a killed child reports -1,
  // as on POSIX.
  r.exitCode = killed_ ? -1 : status_;
  return r;
}

}  // namespace bvtest
