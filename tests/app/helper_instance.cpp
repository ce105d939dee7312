// instance-hold NAME: takes the single-instance lock NAME, prints "held" and
// waits to be killed. Exits 3 when another process holds NAME, 4 on error.
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/instance.h"
#include "support/helper.h"

namespace {

int holdInstance(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: instance-hold NAME\n");
    return 64;
  }
  auto [inst, err] = bv::acquireNamedInstance(args[0]);
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 4;
  }
  if (!inst.acquired) return 3;
  std::printf("held\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

BV_HELPER_MODE("instance-hold", holdInstance);
