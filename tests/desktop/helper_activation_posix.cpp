// activation-forward-as UID NAME: becomes the user UID, then hands an open
// request to the server of NAME (1 second); exits 0 on success, else prints
// the error and exits 1 (2 when it cannot become the user).
// activation-take NAME MILLIS: another program of the user's that wants the
// activation pipe's name, as any could: binds and listens on the socket
// path NAME, trying again for MILLIS milliseconds while the name is taken
// (a socket file it finds is left alone). Once it has the name it prints
// "taken" and holds it until killed; otherwise it prints "refused N times:"
// and the last error, and exits 1.
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "desktop/activation_pipe.h"
#include "support/helper.h"

namespace {

int forwardAs(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: activation-forward-as UID NAME\n");
    return 64;
  }
  auto uid = static_cast<uid_t>(std::strtoul(args[0].c_str(), nullptr, 10));
  const passwd* user = ::getpwuid(uid);
  if (user == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(user->pw_gid) != 0 ||
      ::setuid(uid) != 0) {
    std::fprintf(stderr, "cannot become user %s: %s\n", args[0].c_str(), std::strerror(errno));
    return 2;
  }
  if (bv::Error err = bv::forwardActivationNamed(args[1], bv::ActivationKind::kProtocol,
                                                 std::chrono::seconds(1))) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  return 0;
}

// One attempt: the bound and listening socket, or -1 and why not.
int takeOnce(const std::string& path, std::string& why) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    why = "name too long";
    return -1;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 4) != 0) {
    why = std::string("bind: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

int takeName(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: activation-take NAME MILLIS\n");
    return 64;
  }
  auto until = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(std::strtol(args[1].c_str(), nullptr, 10));
  std::string why;
  for (long attempts = 1;; ++attempts) {
    if (takeOnce(args[0], why) >= 0) {
      std::printf("taken\n");
      std::fflush(stdout);
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (std::chrono::steady_clock::now() >= until) {
      std::printf("refused %ld times: %s\n", attempts, why.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace

BV_HELPER_MODE("activation-forward-as", forwardAs);
BV_HELPER_MODE("activation-take", takeName);
