// activation-serve NAME: serves the activation pipe NAME, printing "served
// protocol;" for each open request it takes, until killed.
// activation-forward NAME: hands an open request to the server of NAME
// (trying for 10 seconds); exits 0 on success, else prints the error and
// exits 1.
#include <chrono>
#include <cstdio>

#include "base/context.h"
#include "desktop/activation_pipe.h"
#include "support/helper.h"

namespace {

int serveActivation(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: activation-serve NAME\n");
    return 64;
  }
  bv::Error err = bv::serveActivationPipeNamed(
      bv::Context(), args[0], bv::kActivationIoLimit, [](bv::ActivationKind kind) {
        std::string_view message = bv::activationPipeMessage(kind);
        message.remove_suffix(1);  // the line feed
        std::printf("served %.*s;", static_cast<int>(message.size()), message.data());
        std::fflush(stdout);
      });
  std::fprintf(stderr, "%s\n", err.message().c_str());
  return 1;
}

int forwardActivation(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: activation-forward NAME\n");
    return 64;
  }
  if (bv::Error err = bv::forwardActivationNamed(args[0], bv::ActivationKind::kProtocol,
                                                 std::chrono::seconds(10))) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

BV_HELPER_MODE("activation-serve", serveActivation);
BV_HELPER_MODE("activation-forward", forwardActivation);
