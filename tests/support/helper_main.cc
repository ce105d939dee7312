/*
 * Starts one mode of the test helper: static registration objects fill a shared map before main,
 * which looks up the first argument and passes on the rest.
 */
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/helper.h"

namespace bvtest {

static std::map<std::string, HelperMode>& modes() {
  // Built on first use, so registrations in other files can run in any order.
  static std::map<std::string, HelperMode> m;
  return m;
}

HelperRegistration::HelperRegistration(const char* name, HelperMode mode) {
  modes()[name] = mode;
}

}  // namespace bvtest

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bv-test-helper MODE [ARGS...]\n");
    return 64;
  }
  auto it = bvtest::modes().find(argv[1]);
  if (it == bvtest::modes().end()) {
    std::fprintf(stderr, "bv-test-helper: unknown mode %s\n", argv[1]);
    return 64;
  }
  return it->second(std::vector<std::string>(argv + 2, argv + argc));
}
