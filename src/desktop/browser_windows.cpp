// Opening a link with the shell's "open" operation (the default browser).
#include "desktop/browser_windows.h"

#include <windows.h>
// windows.h first
#include <shellapi.h>

#include <atomic>
#include <string>

#include "base/wincmdline.h"
#include "base/wintext.h"
#include "desktop/browser.h"

namespace bv {

namespace {

std::atomic<ShellExecuteFunc> shellExecute{&::ShellExecuteW};

// The text of a value ShellExecuteW returns for a failure (0..32).
std::string shellErrorText(INT_PTR code) {
  // ShellExecute's own failure values, not system error codes: several
  // numbers mean something else there (31 is "no association", not a
  // failing device).
  switch (code) {
    case 0:
      return "the system is out of memory or resources";
    case ERROR_FILE_NOT_FOUND:
      return "the file was not found";
    case ERROR_PATH_NOT_FOUND:
      return "the path was not found";
    case ERROR_BAD_FORMAT:
      return "the program to open it with is not a valid program";
    case SE_ERR_ACCESSDENIED:
      return "access was denied";
    case SE_ERR_OOM:
      return "there was not enough memory";
    case SE_ERR_SHARE:
      return "a sharing violation occurred";
    case SE_ERR_ASSOCINCOMPLETE:
      return "the association of https links is incomplete or invalid";
    case SE_ERR_DDETIMEOUT:
      return "the DDE request timed out";
    case SE_ERR_DDEFAIL:
      return "the DDE transaction failed";
    case SE_ERR_DDEBUSY:
      return "other DDE transactions were being processed";
    case SE_ERR_NOASSOC:
      return "no program is associated with https links";
    case SE_ERR_DLLNOTFOUND:
      return "a library the program needs was not found";
    default:
      return "shell error " + std::to_string(code);
  }
}

}  // namespace

void setShellExecuteForTesting(ShellExecuteFunc call) {
  shellExecute = call != nullptr ? call : &::ShellExecuteW;
}

Error launchBrowser(const std::string& url, const std::string& origin) {
  HINSTANCE r = shellExecute.load()(nullptr, L"open", win::widen(url).c_str(), nullptr, nullptr,
                                    SW_SHOWNORMAL);
  // Values above 32 report success; the others are the shell's error codes.
  auto code = reinterpret_cast<INT_PTR>(r);
  if (code <= 32) return Error::make("open " + origin + ": " + shellErrorText(code));
  return Error();
}

Error launchLoopbackPage(const std::string& url) {
  // rundll32 from the system folder by its full path, never one that the
  // search order would find first in the working folder.
  wchar_t system[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return win::lastError("open " + url, ::GetLastError());
  std::wstring program = std::wstring(system, n) + L"\\rundll32.exe";
  std::wstring line = win::commandLine(program, {L"url.dll,FileProtocolHandler", win::widen(url)});
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi)) {
    return win::lastError("open " + url + ": rundll32", ::GetLastError());
  }
  // Not waited for: the handler hands the link to the browser and ends.
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return Error();
}

}  // namespace bv
