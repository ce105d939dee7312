// An agent built in a temporary folder, for the remote-channel tests.
#pragma once

#include <memory>
#include <string>

#include "app/app.h"
#include "app/bootstrap.h"
#include "base/http.h"
#include "gtest/gtest.h"
#include "support/tempdir.h"

namespace bv {

class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("config.dpapi");
    auto [c, err] = ensureConfig(path, "https://example.com");
    ASSERT_FALSE(err) << err.message();
    cfg = c;
  }

  std::unique_ptr<Application> build() {
    auto [app, err] = newApplicationWithSink(path, "1.0.25", nullptr, cfg);
    EXPECT_FALSE(err) << err.message();
    return std::move(app);
  }

  bvtest::TempDir dir;
  std::string path;
  Config cfg;
};

// A request as the broker would build it.
inline http::Request makeRequest(const std::string& method, const std::string& target,
                                 std::string body = "") {
  auto [r, err] = http::newRequest(method, target, std::move(body));
  EXPECT_FALSE(err) << target << ": " << err.message();
  return std::move(r);
}

}  // namespace bv
