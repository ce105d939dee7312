// The browser opener on Linux: xdg-open started without a shell. A recording
// stand-in comes first in PATH, so no browser opens; the links name this
// machine all the same.
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "desktop/browser.h"
#include "gtest/gtest.h"
#include "support/tempdir.h"

namespace bv {
namespace {

using namespace std::chrono_literals;

TEST(OpenBrowser, StartsTheOpenerWithTheLinkAsOneArgument) {
  bvtest::TempDir dir;
  std::string out = dir.file("args");
  std::string script = dir.file("xdg-open");
  bvtest::writeAll(script, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + out +
                               ".tmp'\nmv '" + out + ".tmp' '" + out + "'\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);
  std::string link = "http://127.0.0.1:1/a b?x=1&y=$(touch " + dir.file("pwned") + ");'\"";
  Error err = openBrowser(link);
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_FALSE(err) << err.message();
  for (int i = 0; i < 500 && !bvtest::exists(out); i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(bvtest::readAll(out), "[" + link + "]");
  EXPECT_FALSE(bvtest::exists(dir.file("pwned")));

  // No opener on PATH: an error.
  setenv("PATH", dir.file("empty").c_str(), 1);
  EXPECT_TRUE(openBrowser("http://127.0.0.1:1/"));
  setenv("PATH", oldPath.c_str(), 1);
}

}  // namespace
}  // namespace bv
