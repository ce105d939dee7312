// What the Windows tray's window answers to, for the tests that drive it
// from outside (another process, or the test's own thread).
#pragma once

#include <windows.h>

namespace bv {

// The hidden top-level window that owns the icon and the menu. A
// message-only window would not hear log-off and shut-down.
inline constexpr wchar_t kTrayWindowClass[] = L"BellVanePCTray";
// The icon's callback message; its lParam is the mouse message
// (WM_RBUTTONUP or WM_LBUTTONUP opens the menu).
inline constexpr UINT kTrayCallbackMessage = WM_APP + 1;
// The menu's command ids: kTrayFirstCommand + the item's index (TrayItem).
inline constexpr UINT kTrayFirstCommand = 1001;

}  // namespace bv
