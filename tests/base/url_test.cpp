/*
 * Runs normalizeOrigin over a table of inputs, each paired with the origin it must yield or with a
 * null pointer when it must be refused. An accepted input loses surrounding white space and one
 * trailing slash, and its scheme becomes lower case, while the host's letters and the port's
 * digits stay as written. Each refusal must carry the same message.
 */
#include "base/url.h"

#include "gtest/gtest.h"

namespace bv {
namespace {

TEST(NormalizeOrigin, AcceptsOnlyHttpsOrigins) {
  // Ports count by value: 65535 passes and 65536 does not, and 00443 keeps its zeros. The longest
  // ports overflow 32-bit and even 64-bit integers, and that overflow must end in a refusal too.
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"https://example.com", "https://example.com"},
      {"  https://example.com:8443/ \n", "https://example.com:8443"},
      {"HTTPS://Example.com/", "https://Example.com"},
      {"https://example.com//", nullptr},
      {"https://10.0.0.1:443", "https://10.0.0.1:443"},
      {"http://example.com", nullptr},
      {"https://user:pw@example.com", nullptr},
      {"https://example.com/api", nullptr},
      {"https://example.com?x=1", nullptr},
      {"https://example.com#top", nullptr},
      {"https://", nullptr},
      {"example.com", nullptr},
      {"https://exa mple.com", nullptr},
      // A non-ASCII space at either end of the host (normalising the result
      // again would trim it away).
      {"https://example.com\xc2\xa0/", nullptr},
      {"https://\xc2\xa0"
       "example.com",
       nullptr},
      {"https://example.com:80a", nullptr},
      // A port is a number a connection can use, whatever its digits.
      {"https://localhost:65535", "https://localhost:65535"},
      {"https://localhost:00443", "https://localhost:00443"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"https://localhost:", "https://localhost:"},
      {"https://localhost:0", nullptr},
      {"https://localhost:65536", nullptr},
      {"https://localhost:2147483648", nullptr},
      {"https://localhost:99999999999", nullptr},
      {"https://localhost:99999999999999999999999", nullptr},
      {"https://[::1]:70000", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto [origin, err] = normalizeOrigin(c.in);
    if (c.want) {
      EXPECT_FALSE(err) << c.in << ": " << err.message();
      EXPECT_EQ(origin, c.want) << c.in;
    } else {
      // ASSERT ends the whole test, so the rows after a wrongly accepted input are not tried.
      ASSERT_TRUE(err) << c.in << " accepted as " << origin;
      EXPECT_EQ(err.message(), "enter an HTTPS server origin");
    }
  }
}

}  // namespace
}  // namespace bv
