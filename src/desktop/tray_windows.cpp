// The notification-area icon: Shell_NotifyIconW for a hidden window of the
// tray thread, which owns the popup menu and answers the end of the session.
// Other threads change the menu's titles through the host's state and a
// message to the window; only the tray thread touches the HMENU.
#include "desktop/tray_windows.h"

#include <shellapi.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/log.h"
#include "base/wintext.h"
#include "desktop/tray.h"

namespace bv {

namespace {

constexpr UINT kRefreshMessage = WM_APP + 2;
constexpr UINT kCloseMessage = WM_APP + 3;
constexpr UINT kIconId = 1;

// A title as a menu shows it: "&" would mark a mnemonic, "&&" is one "&".
std::wstring menuText(const std::string& title) {
  std::string text = title;
  std::erase(text, '\0');
  std::wstring wide = win::widen(text);
  std::wstring out;
  for (wchar_t c : wide) {
    out += c;
    if (c == L'&') out += L'&';
  }
  return out;
}

std::string plainText(std::wstring_view menu) {
  std::wstring out;
  for (size_t i = 0; i < menu.size(); ++i) {
    if (menu[i] == L'&' && i + 1 < menu.size()) ++i;
    out += menu[i];
  }
  return win::narrow(out);
}

class WindowsTrayHost : public TrayHost {
 public:
  ~WindowsTrayHost() override {
    if (window_ != nullptr) ::DestroyWindow(window_);
    if (menu_ != nullptr) ::DestroyMenu(menu_);
    if (icon_ != nullptr) ::DestroyIcon(icon_);
  }

  Error open(const std::vector<uint8_t>& icon, const std::string& tooltip,
             const std::vector<TrayMenuItem>& items, Events events) override {
    events_ = std::move(events);
    {
      std::lock_guard<std::mutex> g(mu_);
      items_ = items;
      tooltip_ = tooltip;
    }
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = &WindowsTrayHost::windowProc;
    cls.hInstance = instance;
    cls.lpszClassName = kTrayWindowClass;
    if (::RegisterClassExW(&cls) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return win::lastError("register the tray window class", ::GetLastError());
    }
    taskbarCreated_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    HWND window = ::CreateWindowExW(0, kTrayWindowClass, L"BELLVANE PC", WS_OVERLAPPED, 0, 0, 0, 0,
                                    nullptr, nullptr, instance, this);
    if (window == nullptr) return win::lastError("create the tray window", ::GetLastError());
    {
      std::lock_guard<std::mutex> g(mu_);
      window_ = window;
      // A close that came before the window had one to post to.
      if (closed_) ::PostMessageW(window_, kCloseMessage, 0, 0);
    }

    menu_ = ::CreatePopupMenu();
    for (size_t i = 0; i < items.size(); ++i) {
      if (i == kTrayQuit) ::AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr);
      UINT flags = MF_STRING | (items[i].enabled ? MF_ENABLED : MF_GRAYED);
      ::AppendMenuW(menu_, flags, kTrayFirstCommand + i, menuText(items[i].title).c_str());
    }

    // The image inside the icon file: past the 6-byte directory and its
    // 16-byte entry, whose last field is that offset.
    constexpr size_t kImageOffset = 22;
    if (icon.size() > kImageOffset) {
      icon_ = ::CreateIconFromResourceEx(const_cast<PBYTE>(icon.data() + kImageOffset),
                                         static_cast<DWORD>(icon.size() - kImageOffset), TRUE,
                                         0x00030000, 16, 16, LR_DEFAULTCOLOR);
    }
    if (icon_ == nullptr) return win::lastError("make the tray icon", ::GetLastError());
    return addIcon();
  }

  void run() override {
    {
      // Without a window there is no loop to end: wait for close instead.
      std::unique_lock<std::mutex> lk(mu_);
      if (window_ == nullptr) {
        closedCv_.wait(lk, [this] { return closed_; });
        return;
      }
    }
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }

  void setItem(size_t item, const std::string& title, bool enabled) override {
    std::lock_guard<std::mutex> g(mu_);
    if (item >= items_.size()) return;
    if (items_[item].title == title && items_[item].enabled == enabled) return;
    items_[item].title = title;
    items_[item].enabled = enabled;
    postLocked(kRefreshMessage);
  }

  void setTooltip(const std::string& text) override {
    std::lock_guard<std::mutex> g(mu_);
    if (tooltip_ == text) return;
    tooltip_ = text;
    postLocked(kRefreshMessage);
  }

  void close() override {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    postLocked(kCloseMessage);
    closedCv_.notify_all();
  }

  // Read back from the menu itself, as it would show.
  std::vector<TrayMenuItem> items() override {
    std::vector<TrayMenuItem> out;
    {
      std::lock_guard<std::mutex> g(mu_);
      out = items_;
    }
    for (size_t i = 0; i < out.size(); ++i) {
      UINT id = kTrayFirstCommand + static_cast<UINT>(i);
      wchar_t buf[512] = {};
      MENUITEMINFOW info{};
      info.cbSize = sizeof info;
      info.fMask = MIIM_STRING | MIIM_STATE;
      info.dwTypeData = buf;
      info.cch = 511;
      if (menu_ == nullptr || !::GetMenuItemInfoW(menu_, id, FALSE, &info)) {
        out[i].title.clear();
        out[i].enabled = false;
        continue;
      }
      out[i].title = plainText(buf);
      out[i].enabled = (info.fState & MFS_DISABLED) == 0;
    }
    return out;
  }

  std::string tooltip() override {
    std::lock_guard<std::mutex> g(mu_);
    return win::narrow(shownTip_);
  }

  bool iconShown() override {
    std::lock_guard<std::mutex> g(mu_);
    return iconShown_;
  }

  void click(size_t item) override {
    std::lock_guard<std::mutex> g(mu_);
    if (window_ != nullptr) {
      ::PostMessageW(window_, WM_COMMAND, kTrayFirstCommand + item, 0);
    }
  }

  // As Windows ends a session: asks, then tells, and waits for each answer.
  void endSession() override {
    HWND window;
    {
      std::lock_guard<std::mutex> g(mu_);
      window = window_;
    }
    if (window == nullptr) return;
    ::SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
    ::SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  }

 private:
  static LRESULT CALLBACK windowProc(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
      ::SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WindowsTrayHost*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return ::DefWindowProcW(window, msg, wp, lp);
    return self->handle(window, msg, wp, lp);
  }

  LRESULT handle(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case kTrayCallbackMessage:
        if (lp == WM_RBUTTONUP || lp == WM_LBUTTONUP) showMenu(window);
        return 0;
      case kRefreshMessage:
        refresh();
        return 0;
      case kCloseMessage:
        ::DestroyWindow(window);
        return 0;
      case WM_COMMAND: {
        UINT id = LOWORD(wp);
        if (id >= kTrayFirstCommand && id < kTrayFirstCommand + kTrayItemCount &&
            itemEnabled(id - kTrayFirstCommand) && events_.clicked) {
          events_.clicked(id - kTrayFirstCommand);
        }
        return 0;
      }
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        // Windows may end the process once this returns: the agent stops
        // here, before the answer.
        if (wp != FALSE && events_.sessionEnd) events_.sessionEnd();
        return 0;
      case WM_DESTROY:
        removeIcon();
        {
          std::lock_guard<std::mutex> g(mu_);
          window_ = nullptr;
        }
        ::PostQuitMessage(0);
        return 0;
      default:
        // Explorer started again: the icon has to be added anew.
        if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
          if (Error err = addIcon()) logLine("tray: " + err.message());
          return 0;
        }
        return ::DefWindowProcW(window, msg, wp, lp);
    }
  }

  bool itemEnabled(size_t item) {
    std::lock_guard<std::mutex> g(mu_);
    return item < items_.size() && items_[item].enabled;
  }

  void showMenu(HWND window) {
    POINT at{};
    ::GetCursorPos(&at);
    // Without the foreground the menu would stay open when the user clicks
    // elsewhere.
    ::SetForegroundWindow(window);
    ::TrackPopupMenu(menu_, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, window, nullptr);
    ::PostMessageW(window, WM_NULL, 0, 0);
  }

  NOTIFYICONDATAW iconData(UINT flags) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = kIconId;
    data.uFlags = flags;
    return data;
  }

  // The tooltip holds at most 127 characters.
  std::wstring tipLocked() {
    std::wstring tip = win::widen(tooltip_);
    std::erase(tip, L'\0');
    if (tip.size() > 127) tip.resize(127);
    return tip;
  }

  Error addIcon() {
    NOTIFYICONDATAW data = iconData(NIF_ICON | NIF_MESSAGE | NIF_TIP);
    data.uCallbackMessage = kTrayCallbackMessage;
    data.hIcon = icon_;
    std::wstring tip;
    {
      std::lock_guard<std::mutex> g(mu_);
      tip = tipLocked();
    }
    std::copy(tip.begin(), tip.end(), data.szTip);
    bool added = ::Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
    std::lock_guard<std::mutex> g(mu_);
    iconShown_ = added;
    shownTip_ = tip;
    if (!added) return Error::make("the notification area refused the icon");
    return Error();
  }

  void removeIcon() {
    bool shown;
    {
      std::lock_guard<std::mutex> g(mu_);
      shown = iconShown_;
      iconShown_ = false;
    }
    if (!shown) return;
    NOTIFYICONDATAW data = iconData(0);
    ::Shell_NotifyIconW(NIM_DELETE, &data);
  }

  // On the tray thread: the menu and the tooltip catch up with the state.
  void refresh() {
    std::vector<TrayMenuItem> items;
    std::wstring tip;
    bool shown;
    {
      std::lock_guard<std::mutex> g(mu_);
      items = items_;
      tip = tipLocked();
      shown = iconShown_ && tip != shownTip_;
    }
    for (size_t i = 0; i < items.size(); ++i) {
      std::wstring text = menuText(items[i].title);
      MENUITEMINFOW info{};
      info.cbSize = sizeof info;
      info.fMask = MIIM_STRING | MIIM_STATE;
      info.fState = items[i].enabled ? MFS_ENABLED : MFS_DISABLED;
      info.dwTypeData = text.data();
      ::SetMenuItemInfoW(menu_, kTrayFirstCommand + static_cast<UINT>(i), FALSE, &info);
    }
    if (!shown) return;
    NOTIFYICONDATAW data = iconData(NIF_TIP);
    std::copy(tip.begin(), tip.end(), data.szTip);
    if (::Shell_NotifyIconW(NIM_MODIFY, &data)) {
      std::lock_guard<std::mutex> g(mu_);
      shownTip_ = tip;
    }
  }

  void postLocked(UINT msg) {
    if (window_ != nullptr) ::PostMessageW(window_, msg, 0, 0);
  }

  std::mutex mu_;
  std::condition_variable closedCv_;
  std::vector<TrayMenuItem> items_;  // guarded by mu_
  std::string tooltip_;              // guarded by mu_
  std::wstring shownTip_;            // guarded by mu_
  bool iconShown_ = false;           // guarded by mu_
  bool closed_ = false;              // guarded by mu_
  HWND window_ = nullptr;            // guarded by mu_; set and cleared on the tray thread
  HMENU menu_ = nullptr;             // the tray thread's
  HICON icon_ = nullptr;
  UINT taskbarCreated_ = 0;
  Events events_;
};

}  // namespace

std::unique_ptr<TrayHost> newTrayHost() {
  return std::make_unique<WindowsTrayHost>();
}

}  // namespace bv
