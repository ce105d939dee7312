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
  const char* link = "https://127.0.0.1:1/%EC%84%A4%EC%A0%95%20a?x=1&y=%22q%22#top";
  testing::internal::CaptureStderr();
  Error err = openBrowser(link);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(recorded.count, 1);
  EXPECT_EQ(recorded.verb, L"open");
  EXPECT_EQ(recorded.file, L"https://127.0.0.1:1/%EC%84%A4%EC%A0%95%20a?x=1&y=%22q%22#top");
  EXPECT_FALSE(recorded.parameters);
  EXPECT_FALSE(recorded.directory);
  EXPECT_EQ(recorded.show, SW_SHOWNORMAL);
  // The log names the origin, never the rest of the link.
  EXPECT_NE(log.find("open browser: https://127.0.0.1:1\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("x=1"), std::string::npos) << log;
}

TEST_F(OpenBrowserWindows, OnlyPlainHttpsLinksReachTheShell) {
  // The shell would run a program for a path and a handler for any scheme;
  // a quote or a space could break out of the browser's command line.
  for (const char* link :
       {"http://127.0.0.1:1/", "file:///C:/Windows/System32/calc.exe",
        "C:\\Windows\\System32\\calc.exe", "calc.exe", "ms-settings:", "\\\\server\\share\\x.exe",
        "https://127.0.0.1:1/\"a b\"", "https://user@127.0.0.1:1/", "https://127.0.0.1:1/설정"}) {
    Error err = openBrowser(link);
    EXPECT_TRUE(err) << link;
  }
  EXPECT_EQ(recorded.count, 0);
}

TEST_F(OpenBrowserWindows, TheShellsErrorCodesAreItsOwn) {
  // ShellExecute reports success with a value above 32; 0..32 are its own
  // codes (SE_ERR_*), which are not system error codes: 31 is "no
  // association", where the system's text for 31 speaks of a failing device.
  struct Case {
    INT_PTR answer;
    const char* text;  // nullptr: success
  } cases[] = {
      {0, "the system is out of memory or resources"},
      {ERROR_FILE_NOT_FOUND, "the file was not found"},
      {ERROR_PATH_NOT_FOUND, "the path was not found"},
      {ERROR_BAD_FORMAT, "the program to open it with is not a valid program"},
      {SE_ERR_ACCESSDENIED, "access was denied"},
      {SE_ERR_OOM, "there was not enough memory"},
      {SE_ERR_SHARE, "a sharing violation occurred"},
      {SE_ERR_ASSOCINCOMPLETE, "the association of https links is incomplete or invalid"},
      {SE_ERR_DDETIMEOUT, "the DDE request timed out"},
      {SE_ERR_DDEFAIL, "the DDE transaction failed"},
      {SE_ERR_DDEBUSY, "other DDE transactions were being processed"},
      {SE_ERR_NOASSOC, "no program is associated with https links"},
      {SE_ERR_DLLNOTFOUND, "a library the program needs was not found"},
      {1, "shell error 1"},
      {33, nullptr},
      {42, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    shellAnswer = c.answer;
    Error err = openBrowser("https://127.0.0.1:1/page?token=secret");
    if (c.text == nullptr) {
      EXPECT_FALSE(err) << err.message();
    } else {
      // The error names the origin, never the rest of the link.
      EXPECT_EQ(err.message(), std::string("open https://127.0.0.1:1: ") + c.text);
    }
  }
}

}  // namespace
}  // namespace bv
