/*
 * Checks how settings are opened over a configuration and how the agent's WebSocket address is
 * derived from the server origin. The tests edit the fixture's cfg first and open the settings
 * afterwards, so openSettings receives the edited values.
 */
#include "core/settings.h"

#include <chrono>

#include "base/fs.h"
#include "base/strings.h"
#include "core/ensure_config.h"
#include "gtest/gtest.h"
#include "support/configured_test.h"
#include "support/servers.h"
#include "support/tempdir.h"

namespace bv {
namespace {

using namespace std::chrono;

class SettingsTest : public bvtest::ConfiguredTest {
 protected:
  std::unique_ptr<Settings> build() {
    auto [settings, err] = openSettings(path, cfg);
    EXPECT_FALSE(err) << err.message();
    // The move is needed: a structured binding is not moved implicitly on return, and a unique_ptr
    // cannot be copied.
    return std::move(settings);
  }
};

TEST_F(SettingsTest, ConstructionFailsWhenAFolderCannotBeCreated) {
  bvtest::writeAll(dir.file("blocker"), "x");
  // A regular file already has this name, so no folder can be created there.
  cfg.dataDir = dir.file("blocker");
  auto [settings, err] = openSettings(path, cfg);
  ASSERT_TRUE(err);
  // rfind from position 0 matches only a prefix, which leaves the system's own reason after the
  // colon open.
  EXPECT_EQ(err.message().rfind("create required folder " + quote(dir.file("blocker")) + ": ", 0),
            0u)
      << err.message();
}

TEST_F(SettingsTest, ServerSocketURL) {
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
    // build() expects no error for the refused origins too: the refusal comes from
    // serverSocketURL, not from opening.
    auto settings = build();
    auto [url, err] = settings->serverSocketURL();
    if (c.want) {
      EXPECT_EQ(url, c.want);
    } else {
      EXPECT_EQ(err.message(), c.err);
    }
  }
}

}  // namespace
}  // namespace bv
