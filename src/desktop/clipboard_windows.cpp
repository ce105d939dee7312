// The Windows clipboard with Unicode text.
#include <windows.h>

#include <cstring>

#include "base/wintext.h"
#include "desktop/clipboard.h"

namespace bv {

namespace {

// Closes the clipboard on every way out.
struct OpenClipboardScope {
  ~OpenClipboardScope() { ::CloseClipboard(); }
};

}  // namespace

Error writeClipboardText(std::string_view text) {
  if (!::OpenClipboard(::GetDesktopWindow())) return win::codeError(::GetLastError());
  OpenClipboardScope scope;

  std::wstring wide = win::widen(text);
  size_t bytes = (wide.size() + 1) * sizeof(wchar_t);  // with the terminating zero
  HGLOBAL mem = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (mem == nullptr) return win::codeError(::GetLastError());
  void* p = ::GlobalLock(mem);
  if (p == nullptr) {
    DWORD code = ::GetLastError();
    ::GlobalFree(mem);
    return win::codeError(code);
  }
  std::memcpy(p, wide.c_str(), bytes);
  ::GlobalUnlock(mem);

  if (!::EmptyClipboard() || ::SetClipboardData(CF_UNICODETEXT, mem) == nullptr) {
    DWORD code = ::GetLastError();
    ::GlobalFree(mem);
    return win::codeError(code);
  }
  return Error();  // the memory belongs to the clipboard now
}

Result<std::string> readClipboardText() {
  if (!::OpenClipboard(nullptr)) return win::codeError(::GetLastError());
  OpenClipboardScope scope;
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
