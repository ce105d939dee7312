// activation-serve NAME [RETRY_MS]: serves the activation pipe NAME, printing
// "served protocol;" for each open request it takes, until killed. While it
// cannot create the pipe it prints "attempt failed;" at each attempt (every
// RETRY_MS milliseconds, by default the agent's pause) and "pipe ready;" once
// it serves after all.
// activation-forward NAME: hands an open request to the server of NAME
// (trying for 10 seconds); exits 0 on success, else prints the error and
// exits 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "desktop/activation_pipe.h"
#include "support/helper.h"

namespace {

void say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

int serveActivation(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) {
    std::fprintf(stderr, "usage: activation-serve NAME [RETRY_MS]\n");
    return 64;
  }
  bv::ActivationServeOptions options;
  if (args.size() == 2) {
    options.retry = std::chrono::milliseconds(std::strtol(args[1].c_str(), nullptr, 10));
  }
  options.unavailable = [](const bv::Error&) { say("attempt failed;"); };
  options.available = [](const bv::Error&) { say("pipe ready;"); };
  bv::Error err =
      bv::serveActivationPipeNamed(bv::Context(), args[0], options, [](bv::ActivationKind kind) {
        std::string message(bv::activationPipeMessage(kind));
        message.pop_back();  // the line feed
        say(("served " + message + ";").c_str());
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
