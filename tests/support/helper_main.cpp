/*
 * Picks a helper mode and returns its result as the exit code. Static registration objects fill
 * one map before main reads it. A role found at the end of the running file wins over the command
 * line; without one, the first argument names the mode.
 */
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/fs.h"
#include "support/helper.h"

namespace bvtest {

static std::map<std::string, HelperMode>& modes() {
  static std::map<std::string, HelperMode> m;
  return m;
}

HelperRegistration::HelperRegistration(const char* name, HelperMode mode) {
  modes()[name] = mode;
}

FileRole ownFileRole() {
  auto [self, err] = bv::fs::executablePath();
  if (err) return {};
  std::ifstream in(bv::fs::toPath(self), std::ios::binary);
  in.seekg(-256, std::ios::end);
  if (!in) {  // a file shorter than that
    in.clear();
    in.seekg(0);
  }
  // Only these last bytes are searched, so a longer marker is not found.
  std::string tail(256, '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  tail.resize(static_cast<size_t>(in.gcount()));
  size_t start = tail.rfind(kRoleMarkerStart);
  if (start == std::string::npos || tail.back() != '#') return {};  // rfind found: not empty
  // sizeof counts the closing NUL, hence the minus one: "#bv-test-role:serve:a#" leaves
  // "serve:a#", which becomes mode "serve" and tag "a".
  std::string role = tail.substr(start + sizeof kRoleMarkerStart - 1);
  role.pop_back();
  size_t colon = role.find(':');
  if (colon == std::string::npos) return {};
  return {role.substr(0, colon), role.substr(colon + 1)};
}

}  // namespace bvtest

int main(int argc, char** argv) {
  if (bvtest::FileRole role = bvtest::ownFileRole(); !role.mode.empty()) {
    auto it = bvtest::modes().find(role.mode);
    if (it == bvtest::modes().end()) {
      std::fprintf(stderr, "bv-test-helper: unknown mode %s in its file\n", role.mode.c_str());
      return 64;
    }
    // No mode word to skip here, so the mode's arguments start at argv + 1.
    return it->second(std::vector<std::string>(argv + 1, argv + argc));
  }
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
