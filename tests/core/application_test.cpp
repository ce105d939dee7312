#include "core/application.h"

#include <chrono>

#include "base/fs.h"
#include "base/strings.h"
#include "core/ensure_config.h"
#include "gtest/gtest.h"
#include "support/configured_test.h"
#include "support/fake_clock.h"
#include "support/servers.h"
#include "support/tempdir.h"

namespace bv {
namespace {

using namespace std::chrono;

TEST(UpdateWindowContains, UsesKoreaTimeAndHalfOpenWindows) {
  // 2026-12-15 00:00 KST is 2026-12-14 15:00 UTC.
  TimePoint midnightKst = sys_days{2026y / 12 / 14} + hours(15);
  auto at = [&](int h, int m) { return midnightKst + hours(h) + minutes(m); };
  struct Case {
    int64_t start, end;
    int h, m;
    bool want;
  } cases[] = {
      {240, 300, 4, 0, true},   {240, 300, 4, 59, true},   {240, 300, 5, 0, false},
      {240, 300, 3, 59, false}, {1380, 60, 23, 0, true},   {1380, 60, 0, 59, true},
      {1380, 60, 1, 0, false},  {1380, 60, 22, 59, false}, {600, 600, 10, 0, false},
      {0, 1440, 0, 0, false},   {-1, 10, 0, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updateWindowContains(c.start, c.end, at(c.h, c.m)), c.want)
        << c.start << ".." << c.end << " at " << c.h << ":" << c.m;
  }
}

class AppTest : public bvtest::ConfiguredTest {
 protected:
  std::unique_ptr<Application> build() {
    auto [app, err] = newApplication(path, "1.0.25", cfg, clock);
    EXPECT_FALSE(err) << err.message();
    return std::move(app);
  }

  bvtest::FakeClock clock{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}};
};

TEST_F(AppTest, ConstructionFailsWhenAFolderCannotBeCreated) {
  bvtest::writeAll(dir.file("blocker"), "x");
  cfg.dataDir = dir.file("blocker");
  auto [app, err] = newApplication(path, "1.0.25", cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("create required folder " + quote(dir.file("blocker")) + ": ", 0),
            0u)
      << err.message();
}

TEST_F(AppTest, ServerSocketURL) {
  struct Case {
    const char* server;
    const char* want;
    const char* err;
  } cases[] = {
      {"https://example.com", "wss://example.com/api/v1/pc/agent", nullptr},
      {"https://example.com:8443/", "wss://example.com:8443/api/v1/pc/agent", nullptr},
      {"http://example.com", nullptr, "server_url must be an HTTPS origin"},
      {"https://example.com/x", nullptr, "server_url must be an origin, without a path"},
  };
  for (const auto& c : cases) {
    cfg.serverURL = c.server;
    auto app = build();
    auto [url, err] = app->serverSocketURL();
    if (c.want) {
      EXPECT_EQ(url, c.want);
    } else {
      EXPECT_EQ(err.message(), c.err);
    }
  }
}

}  // namespace
}  // namespace bv
