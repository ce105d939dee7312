// Opening a link with the shell's "open" operation (the default browser).
#include <windows.h>
// windows.h first
#include <shellapi.h>

#include "desktop/browser.h"
#include "base/wintext.h"

namespace bv {

Error openBrowser(const std::string& url) {
  HINSTANCE r =
      ::ShellExecuteW(nullptr, L"open", win::widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // Values above 32 report success; the others are error codes.
  auto code = reinterpret_cast<INT_PTR>(r);
  if (code <= 32)
    return Error::make("open " + url + ": " + win::errorText(static_cast<DWORD>(code)));
  return Error();
}

}  // namespace bv
