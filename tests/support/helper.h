// Modes of the bv-test-helper program, which tests start as a child process.
// A file tests/support/helper_<name>.cc registers its modes with
// BV_HELPER_MODE; the program runs `bv-test-helper <mode> args...`.
#pragma once

#include <string>
#include <vector>

namespace bvtest {

using HelperMode = int (*)(const std::vector<std::string>& args);

struct HelperRegistration {
  HelperRegistration(const char* name, HelperMode mode);
};

#define BV_HELPER_MODE(name, fn) static ::bvtest::HelperRegistration bv_helper_reg_##fn(name, fn)

}  // namespace bvtest
