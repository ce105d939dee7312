// Opening a link with the shell's "open" operation (the default browser).
#include "desktop/browser_windows.h"

#include <windows.h>
// windows.h first
#include <shellapi.h>

#include <atomic>

#include "base/wintext.h"
#include "desktop/browser.h"

namespace bv {

namespace {

std::atomic<ShellExecuteFunc> shellExecute{&::ShellExecuteW};

}  // namespace

void setShellExecuteForTesting(ShellExecuteFunc call) {
  shellExecute = call != nullptr ? call : &::ShellExecuteW;
}

Error openBrowser(const std::string& url) {
  HINSTANCE r = shellExecute.load()(nullptr, L"open", win::widen(url).c_str(), nullptr, nullptr,
                                    SW_SHOWNORMAL);
  // Values above 32 report success; the others are error codes.
  auto code = reinterpret_cast<INT_PTR>(r);
  if (code <= 32)
    return Error::make("open " + url + ": " + win::errorText(static_cast<DWORD>(code)));
  return Error();
}

}  // namespace bv
