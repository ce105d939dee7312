#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/wintext.h"
#include "desktop/native_message.h"
#include "gtest/gtest.h"

namespace bv {
namespace {

// The message box's text control (the dialog's item 0xFFFF).
std::string boxText(HWND box) {
  wchar_t buf[1024] = {};
  ::GetDlgItemTextW(box, 0xFFFF, buf, 1024);
  return win::narrow(buf);
}

TEST(NativeMessageWindows, ANulInsideTheTextsIsDroppedNotTheRest) {
  std::thread shown([] {
    showNativeError(std::string("BELLVANE PC ") + '\0' + "오류 확인",
                    std::string("schedule load: bad") + '\0' + "byte");
  });
  HWND box = nullptr;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((box = ::FindWindowW(nullptr, L"BELLVANE PC 오류 확인")) == nullptr &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(box, nullptr) << "no box titled with both halves of the title";
  EXPECT_EQ(boxText(box), "schedule load: badbyte");
  ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  shown.join();
}

// The agent's stop closes the boxes its workers wait on, so they can end.
TEST(NativeMessageWindows, OpenBoxesCloseWhenTheAgentStops) {
  std::vector<std::thread> shown;
  for (std::string title : {"BELLVANE PC 1", "BELLVANE PC 2"}) {
    shown.emplace_back([title] { showNativeError(title, "open request failed"); });
    std::wstring wide = win::widen(title);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::FindWindowW(nullptr, wide.c_str()) == nullptr &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(::FindWindowW(nullptr, wide.c_str()), nullptr) << "no box came up: " << title;
  }
  closeNativeErrors();
  for (std::thread& t : shown) t.join();
  EXPECT_EQ(::FindWindowW(nullptr, L"BELLVANE PC 1"), nullptr);
  EXPECT_EQ(::FindWindowW(nullptr, L"BELLVANE PC 2"), nullptr);
}

}  // namespace
}  // namespace bv
