#include <windows.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/wintext.h"
#include "desktop/native_message.h"

namespace bv {

namespace {

std::wstring boxText(std::string text) {
  std::erase(text, '\0');  // a NUL would end the text early
  return win::widen(text);
}

// The threads inside MessageBoxW now, and whether closeNativeErrors runs.
std::mutex boxesMu;
std::vector<DWORD> boxThreads;
bool closing = false;

BOOL CALLBACK closeDialog(HWND window, LPARAM) {
  wchar_t cls[16] = {};
  // "#32770" is the dialog class that message boxes use.
  if (::GetClassNameW(window, cls, 16) > 0 && std::wstring_view(cls) == L"#32770") {
    ::PostMessageW(window, WM_CLOSE, 0, 0);
  }
  return TRUE;
}

}  // namespace

void showNativeError(const std::string& title, const std::string& text) {
  DWORD self = ::GetCurrentThreadId();
  {
    std::lock_guard<std::mutex> g(boxesMu);
    if (closing) return;
    boxThreads.push_back(self);
  }
  // No owner window; MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST.
  constexpr UINT kStyle = MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST;
  static_assert(kStyle == 0x50010);
  ::MessageBoxW(nullptr, boxText(text).c_str(), boxText(title).c_str(), kStyle);
  std::lock_guard<std::mutex> g(boxesMu);
  boxThreads.erase(std::find(boxThreads.begin(), boxThreads.end(), self));
}

void closeNativeErrors() {
  {
    std::lock_guard<std::mutex> g(boxesMu);
    closing = true;
  }
  // A box may still be on its way up when this starts, so ask again until
  // every thread has left MessageBoxW.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    std::vector<DWORD> threads;
    {
      std::lock_guard<std::mutex> g(boxesMu);
      threads = boxThreads;
    }
    if (threads.empty() || std::chrono::steady_clock::now() >= deadline) break;
    for (DWORD t : threads) ::EnumThreadWindows(t, closeDialog, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard<std::mutex> g(boxesMu);
  closing = false;
}

}  // namespace bv
