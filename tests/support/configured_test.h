// The starting point of the tests that build an agent: a configuration
// made by ensureConfig in a temporary folder, with the server a closed
// loopback port.
#pragma once

#include <string>

#include "config/config.h"
#include "core/ensure_config.h"
#include "gtest/gtest.h"
#include "support/servers.h"
#include "support/tempdir.h"

namespace bvtest {

class ConfiguredTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("config.dpapi");
    auto [c, err] = bv::ensureConfig(path, kClosedServer);
    ASSERT_FALSE(err) << err.message();
    cfg = c;
  }

  TempDir dir;
  std::string path;
  bv::Config cfg;
};

}  // namespace bvtest
