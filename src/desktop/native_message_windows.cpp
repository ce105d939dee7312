#include <windows.h>

#include <algorithm>

#include "base/wintext.h"
#include "desktop/native_message.h"

namespace bv {

namespace {

std::wstring boxText(std::string text) {
  std::erase(text, '\0');  // a NUL would end the text early
  return win::widen(text);
}

}  // namespace

void showNativeError(const std::string& title, const std::string& text) {
  // No owner window; MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST.
  constexpr UINT kStyle = MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST;
  static_assert(kStyle == 0x50010);
  ::MessageBoxW(nullptr, boxText(text).c_str(), boxText(title).c_str(), kStyle);
}

}  // namespace bv
