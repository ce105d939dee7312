// The browser opener on Windows: the shell's "open" operation with the link
// as the file to open. A recording stand-in takes ShellExecuteW's place, so
// no browser opens.
#include <windows.h>
// windows.h first
#include <shellapi.h>

#include <string>

#include "desktop/browser.h"
#include "desktop/browser_windows.h"
#include "gtest/gtest.h"

namespace bv {
namespace {

struct ShellCall {
  int count = 0;
  std::wstring verb, file;
  bool parameters = false, directory = false;
  INT show = -1;
};
ShellCall recorded;
INT_PTR shellAnswer = 0;

HINSTANCE WINAPI recordShellExecute(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters,
                                    LPCWSTR directory, INT show) {
  recorded.count++;
  recorded.verb = verb != nullptr ? verb : L"(null)";
  recorded.file = file != nullptr ? file : L"(null)";
  recorded.parameters = parameters != nullptr;
  recorded.directory = directory != nullptr;
  recorded.show = show;
  return reinterpret_cast<HINSTANCE>(shellAnswer);
}

class OpenBrowserWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    recorded = ShellCall{};
    shellAnswer = 42;
    setShellExecuteForTesting(&recordShellExecute);
  }
  void TearDown() override { setShellExecuteForTesting(nullptr); }
};

TEST_F(OpenBrowserWindows, HandsTheLinkToTheShellWhole) {
  ASSERT_FALSE(openBrowser("http://127.0.0.1:1/설정 a b?x=1&y=\"q\"#top"));
  EXPECT_EQ(recorded.count, 1);
  EXPECT_EQ(recorded.verb, L"open");
  EXPECT_EQ(recorded.file, L"http://127.0.0.1:1/설정 a b?x=1&y=\"q\"#top");
  EXPECT_FALSE(recorded.parameters);
  EXPECT_FALSE(recorded.directory);
  EXPECT_EQ(recorded.show, SW_SHOWNORMAL);
}

TEST_F(OpenBrowserWindows, TheShellsErrorCodesAreErrors) {
  // ShellExecute reports success with a value above 32.
  struct Case {
    INT_PTR answer;
    bool fails;
  } cases[] = {
      {0, true}, {SE_ERR_NOASSOC, true}, {32, true}, {33, false}, {42, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    shellAnswer = c.answer;
    Error err = openBrowser("http://127.0.0.1:1/");
    EXPECT_EQ(static_cast<bool>(err), c.fails);
    if (err) {
      EXPECT_EQ(err.message().rfind("open http://127.0.0.1:1/: ", 0), 0u) << err.message();
    }
  }
}

}  // namespace
}  // namespace bv
