// The real notification icon and popup menu under the test's own eyes: the
// menu is opened as a click on the icon opens it, read back from the open
// menu itself, photographed (artifacts/tray-menu.bmp in the build tree, for
// people to look at) and then used to quit.
#include <windows.h>

#include <algorithm>
#include <fstream>

#include "base/fs.h"
#include "base/wintext.h"
#include "desktop/tray_windows.h"
#include "support/tempdir.h"
#include "tray_fixture.h"

namespace bv {
namespace {

// The open popup menu's window ("#32768") of this process, once it shows.
// The other test programs share the display, and their menus (and Wine's
// own) are windows of the same class.
HWND awaitPopupMenu() {
  auto deadline = steady_clock::now() + seconds(10);
  for (;;) {
    for (HWND w = nullptr; (w = ::FindWindowExW(nullptr, w, L"#32768", nullptr));) {
      DWORD pid = 0;
      ::GetWindowThreadProcessId(w, &pid);
      if (pid == ::GetCurrentProcessId() && ::IsWindowVisible(w)) return w;
    }
    if (steady_clock::now() > deadline) return nullptr;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// The screen's rectangle `r` as a 24-bit BMP file.
bool saveScreenBMP(const RECT& r, const std::string& path) {
  int w = r.right - r.left;
  int h = r.bottom - r.top;
  if (w <= 0 || h <= 0) return false;
  HDC screen = ::GetDC(nullptr);
  HDC mem = ::CreateCompatibleDC(screen);
  HBITMAP bitmap = ::CreateCompatibleBitmap(screen, w, h);
  HGDIOBJ old = ::SelectObject(mem, bitmap);
  bool copied = ::BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY) != FALSE;
  ::SelectObject(mem, old);

  BITMAPINFOHEADER info{};
  info.biSize = sizeof info;
  info.biWidth = w;
  info.biHeight = h;
  info.biPlanes = 1;
  info.biBitCount = 24;
  info.biCompression = BI_RGB;
  size_t stride = (static_cast<size_t>(w) * 3 + 3) & ~size_t(3);
  std::string pixels(stride * static_cast<size_t>(h), '\0');
  bool read = copied && ::GetDIBits(mem, bitmap, 0, static_cast<UINT>(h), pixels.data(),
                                    reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS) == h;
  ::DeleteObject(bitmap);
  ::DeleteDC(mem);
  ::ReleaseDC(nullptr, screen);
  if (!read) return false;

  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;  // "BM"
  file.bfOffBits = sizeof file + sizeof info;
  file.bfSize = static_cast<DWORD>(file.bfOffBits + pixels.size());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&file), sizeof file);
  out.write(reinterpret_cast<const char*>(&info), sizeof info);
  out.write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
  return out.good();
}

TEST_F(TrayTest, TheIconsMenuOpensShowsTheItemsAndQuits) {
  cfg.deviceNumber = kNumber;
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(host->iconShown()) << "Shell_NotifyIconW(NIM_ADD) failed";
  HWND window = ::FindWindowW(kTrayWindowClass, nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(::IsWindowVisible(window));

  // A right click on the icon, as the notification area reports it.
  ::PostMessageW(window, kTrayCallbackMessage, 1, WM_RBUTTONUP);
  HWND popup = awaitPopupMenu();
  ASSERT_NE(popup, nullptr) << "the menu did not open";
  HMENU menu = reinterpret_cast<HMENU>(::SendMessageW(popup, MN_GETHMENU, 0, 0));
  ASSERT_NE(menu, nullptr);

  struct Entry {
    const char* title;  // empty: the separator
    bool enabled;
  } want[] = {
      {"PC 고유번호: PC-AB12-CD34-EF56", false},
      {"PC 고유번호 복사", true},
      {"장치 상태: 서버 응답 대기 중", false},
      {"BELLVANE 열기", true},
      {"서버 연결: 연결 중", false},
      {"오류: 없음", true},
      {"", false},
      {"종료", true},
  };
  ASSERT_EQ(::GetMenuItemCount(menu), 8)
      << "error " << ::GetLastError() << ", menu window still there: " << ::IsWindow(popup);
  for (UINT i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    UINT state = ::GetMenuState(menu, i, MF_BYPOSITION);
    if (want[i].title[0] == '\0') {
      EXPECT_TRUE(state & MF_SEPARATOR);
      continue;
    }
    wchar_t buf[256] = {};
    ASSERT_GT(::GetMenuStringW(menu, i, buf, 256, MF_BYPOSITION), 0);
    EXPECT_EQ(win::narrow(buf), want[i].title);
    EXPECT_EQ((state & MF_GRAYED) == 0, want[i].enabled);
  }

  // The picture: the menu with a margin around it.
  std::this_thread::sleep_for(milliseconds(300));  // let it paint
  RECT r{};
  ::GetWindowRect(popup, &r);
  RECT shot{std::max(0L, r.left - 40), std::max(0L, r.top - 40),
            std::min<LONG>(::GetSystemMetrics(SM_CXSCREEN), r.right + 40),
            std::min<LONG>(::GetSystemMetrics(SM_CYSCREEN), r.bottom + 40)};
  std::string folder = bvtest::programBeside("../artifacts");
  ASSERT_FALSE(fs::mkdirAll(folder));
  EXPECT_TRUE(saveScreenBMP(shot, fs::joinPath(folder, "tray-menu.bmp")));

  // "종료" chosen with the keyboard: up from nothing selected is the last item.
  ::PostMessageW(popup, WM_KEYDOWN, VK_UP, 0);
  ::PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
  ASSERT_TRUE(trayEnds()) << "choosing 종료 did not end the tray";
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(::FindWindowW(kTrayWindowClass, nullptr), nullptr);
}

}  // namespace
}  // namespace bv
