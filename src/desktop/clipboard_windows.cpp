// The Windows clipboard with Unicode text.
#include <windows.h>

#include <cstring>

#include "base/scope_exit.h"
#include "base/winhandle.h"
#include "base/wintext.h"
#include "desktop/clipboard.h"

namespace bv {

namespace {

// One program at a time has the clipboard open, and others (clipboard
// viewers, a paste in progress) hold it for a moment: a busy clipboard is
// tried again a few times, for up to about half a second, before it counts
// as an error.
bool openClipboard(HWND owner) {
  constexpr int kTries = 25;
  for (int i = 1;; ++i) {
    if (::OpenClipboard(owner)) return true;
    if (i == kTries) return false;
    ::Sleep(20);
  }
}

}  // namespace

Error writeClipboardText(std::string_view text) {
  if (!openClipboard(::GetDesktopWindow())) return win::codeError(::GetLastError());
  // Closed on every way out.
  auto opened = ScopeExit([] { ::CloseClipboard(); });

  std::wstring wide = win::widen(text);
  size_t bytes = (wide.size() + 1) * sizeof(wchar_t);  // with the terminating zero
  win::GlobalMemory mem(::GlobalAlloc(GMEM_MOVEABLE, bytes));
  if (!mem) return win::codeError(::GetLastError());
  void* p = ::GlobalLock(mem.get());
  if (p == nullptr) return win::codeError(::GetLastError());
  std::memcpy(p, wide.c_str(), bytes);
  ::GlobalUnlock(mem.get());

  if (!::EmptyClipboard() || ::SetClipboardData(CF_UNICODETEXT, mem.get()) == nullptr) {
    return win::codeError(::GetLastError());
  }
  mem.release();  // the memory belongs to the clipboard now
  return Error();
}

Result<std::string> readClipboardText() {
  if (!openClipboard(nullptr)) return win::codeError(::GetLastError());
  auto opened = ScopeExit([] { ::CloseClipboard(); });
  HANDLE mem = ::GetClipboardData(CF_UNICODETEXT);
  if (mem == nullptr) return win::codeError(::GetLastError());
  auto* p = static_cast<const wchar_t*>(::GlobalLock(mem));
  if (p == nullptr) return win::codeError(::GetLastError());
  size_t max = ::GlobalSize(mem) / sizeof(wchar_t);
  std::wstring wide(p, wcsnlen(p, max));
  ::GlobalUnlock(mem);
  return {win::narrow(wide), Error()};
}

}  // namespace bv
