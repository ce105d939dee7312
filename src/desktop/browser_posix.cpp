// Opening a link on Linux: xdg-open, started without a shell, with the link
// as its one argument.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/guard.h"
#include "desktop/browser.h"

extern char** environ;

namespace bv {

Error launchBrowser(const std::string& url, const std::string& origin) {
  std::string program = "xdg-open";
  std::string arg = url;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return Error::make("open " + origin + ": xdg-open: " + std::strerror(rc));
  // The opener runs on its own; only its exit status is collected.
  startThread("browser opener wait", [pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Error();
}

Error launchLoopbackPage(const std::string& url) {
  return launchBrowser(url, url);
}

}  // namespace bv
