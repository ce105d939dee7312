// A mode of the test helper that changes an agent's stored state the way
// the server does, again and again until killed (or for at most 30
// seconds), printing "saving" before the first change and "saved" after
// each. It builds a switched-off agent over the configuration at
// CONFIG_PATH and exits 1 with the error on the first failure.
//
// device-number-loop CONFIG_PATH NUMBER...: records enrolments that give
// the PC the device numbers in turn (the configuration is saved each time).
#include <chrono>
#include <cstdio>
#include <memory>

#include "support/helper.h"
#include "support/helper_agent.h"

namespace {

int deviceNumberLoop(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: device-number-loop CONFIG_PATH NUMBER...\n");
    return 64;
  }
  bvtest::TestAgent app = bvtest::switchedOffAgent(args[0]);
  if (!app) return 1;
  const std::string agentID = app.settings().config().agentID;
  bvtest::say("saving");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (size_t i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
    bv::BootstrapResult enrolled{agentID, args[1 + i % (args.size() - 1)], true};
    if (bv::Error err = app.settings().recordEnrolment(enrolled)) {
      std::fprintf(stderr, "enrolment: %s\n", err.message().c_str());
      return 1;
    }
    bvtest::say("saved");
  }
  return 0;
}

}  // namespace

BV_HELPER_MODE("device-number-loop", deviceNumberLoop);
