// activation-forward-as UID NAME: becomes the user UID, then hands an open
// request to the server of NAME (1 second); exits 0 on success, else prints
// the error and exits 1 (2 when it cannot become the user).
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>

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

}  // namespace

BV_HELPER_MODE("activation-forward-as", forwardAs);
