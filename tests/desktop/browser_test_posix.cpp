// The browser opener on Linux: xdg-open started without a shell. A recording
// stand-in comes first in PATH, so no browser opens; the links name this
// machine all the same.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "desktop/browser.h"
#include "gtest/gtest.h"
#include "support/tempdir.h"

namespace bv {
namespace {

using namespace std::chrono_literals;

// xdg-open's place in PATH taken by a script that records its arguments.
class OpenBrowserPosix : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string script = dir.file("xdg-open");
    bvtest::writeAll(script, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + out +
                                 ".tmp'\nmv '" + out + ".tmp' '" + out + "'\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", oldPath.c_str(), 1); }

  // What the stand-in was given, once it has run.
  std::string recorded() {
    for (int i = 0; i < 500 && !bvtest::exists(out); i++) std::this_thread::sleep_for(10ms);
    return bvtest::exists(out) ? bvtest::readAll(out) : "(not run)";
  }

  bvtest::TempDir dir;
  std::string out = dir.file("args");
  std::string oldPath;
};

TEST_F(OpenBrowserPosix, StartsTheOpenerWithTheLinkAsOneArgument) {
  std::string link = "https://127.0.0.1:1/a%20b?x=1&y=$(touch%20" + dir.file("pwned") + ");'";
  testing::internal::CaptureStderr();
  Error err = openBrowser(link);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(recorded(), "[" + link + "]");
  EXPECT_FALSE(bvtest::exists(dir.file("pwned")));
  // The log names the origin, never the rest of the link.
  EXPECT_NE(log.find("open browser: https://127.0.0.1:1\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("x=1"), std::string::npos) << log;

  // No opener on PATH: an error naming the origin alone.
  setenv("PATH", dir.file("empty").c_str(), 1);
  Error missing = openBrowser("https://127.0.0.1:1/path?token=secret");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.message().rfind("open https://127.0.0.1:1: xdg-open: ", 0), 0u)
      << missing.message();
  EXPECT_EQ(missing.message().find("secret"), std::string::npos) << missing.message();
}

// Only plain https links reach the opener: another scheme, a file path, a
// user part, an odd host or characters a command line could take apart are
// refused before anything starts, and the error does not repeat the link.
TEST_F(OpenBrowserPosix, RefusesAllButPlainHttpsLinks) {
  struct Case {
    const char* link;
    const char* error;
  } cases[] = {
      {"http://127.0.0.1:1/", "open browser: only https links are opened"},
      {"HTTP://127.0.0.1:1/", "open browser: only https links are opened"},
      {"file:///etc/passwd", "open browser: only https links are opened"},
      {"javascript:alert(1)", "open browser: only https links are opened"},
      {"/usr/bin/xterm", "open browser: only https links are opened"},
      {"C:\\Windows\\System32\\calc.exe", "open browser: only https links are opened"},
      {"", "open browser: only https links are opened"},
      {"https://127.0.0.1:1/\x01", "open browser: only https links are opened"},
      {"https:opaque", "open browser: not a plain https link"},
      {"https:///path", "open browser: not a plain https link"},
      {"https://user:secret@127.0.0.1:1/", "open browser: not a plain https link"},
      {"https://127.0.0.1:1/a b", "open browser: not a plain https link"},
      {"https://127.0.0.1:1/\"--new-window", "open browser: not a plain https link"},
      {"https://127.0.0.1:1/<script>", "open browser: not a plain https link"},
      {"https://127.0.0.1:1/a\\b", "open browser: not a plain https link"},
      {"https://127.0.0.1:1/\xEC\x95\x88", "open browser: not a plain https link"},
      {"https://ex'ample.com/", "open browser: not a plain https link"},
      {"https://exa mple.com/", "open browser: only https links are opened"},
  };
  for (const Case& c : cases) {
    Error err = openBrowser(c.link);
    ASSERT_TRUE(err) << c.link;
    EXPECT_EQ(err.message(), c.error) << c.link;
  }
  EXPECT_FALSE(bvtest::exists(out));

  // What passes: names, addresses, ports, escapes, queries and fragments.
  for (const char* link : {"https://127.0.0.1:1", "https://LOCALHOST:1/a/b?c=d&e=%2F#top",
                           "https://[::1]:1/", "https://a-b.example.com/x~y_z.html"}) {
    ASSERT_FALSE(bvtest::exists(out));
    Error err = openBrowser(link);
    ASSERT_FALSE(err) << link << ": " << err.message();
    EXPECT_EQ(recorded(), std::string("[") + link + "]");
    std::remove(out.c_str());
  }
}

// The page this process serves on the loopback interface: a plain-http
// link made from the port alone.
TEST_F(OpenBrowserPosix, OpensTheLoopbackPageByItsPort) {
  Error err = openLoopbackPage(8123);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(recorded(), "[http://127.0.0.1:8123]");
  for (int port : {0, -1, 65536}) {
    EXPECT_EQ(openLoopbackPage(port).message(), "open browser: invalid port") << port;
  }
}

}  // namespace
}  // namespace bv
