// Modes of the bv-test-helper program, which tests start as a child process.
// A file helper_<name>.cpp beside the tests that start a mode (e.g.
// tests/config/helper_config.cpp) registers it with BV_HELPER_MODE; the
// program, built from all of them and tests/support/helper_main.cpp, runs
// `bv-test-helper <mode> args...`.
//
// A copy of the program can carry its mode in its own file instead, for a
// test that starts it with arguments of its own choosing (a copy standing
// in for the agent's executable, renamed while the test runs): the copy's
// bytes end with roleMarker(mode, tag), and the copy then runs that mode
// with all of its arguments. The tag tells copies of one mode apart.
#pragma once

#include <string>
#include <vector>

namespace bvtest {

using HelperMode = int (*)(const std::vector<std::string>& args);

struct HelperRegistration {
  HelperRegistration(const char* name, HelperMode mode);
};

// The start of a role marker at the end of the file.
inline constexpr char kRoleMarkerStart[] = "#bv-test-role:";

// The bytes that make a copy of the program run `mode` (see above); `tag`
// holds neither ':' nor '#'.
inline std::string roleMarker(const std::string& mode, const std::string& tag) {
  return kRoleMarkerStart + mode + ":" + tag + "#";
}

// The mode and tag at the end of the running program's own file; both empty
// when there is none (bv-test-helper only).
struct FileRole {
  std::string mode;
  std::string tag;
};
FileRole ownFileRole();

#define BV_HELPER_MODE(name, fn) static ::bvtest::HelperRegistration bv_helper_reg_##fn(name, fn)

}  // namespace bvtest
