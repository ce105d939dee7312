// The one integer parser: Go's strconv.ParseInt(s, 10, 64), never throwing.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "base/strings.h"

namespace bv {
namespace {

TEST(ParseInt64, DecimalWithinInt64OrNothing) {
  struct Case {
    const char* in;
    // An empty optional means the text was refused, which keeps a refusal apart from a parsed 0.
    std::optional<int64_t> want;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The minimum lies one further from zero than the maximum, so its digits do not fit a positive
  // int64_t: 9223372036854775808 is refused without the minus sign and accepted with it.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const Case cases[] = {
      {"0", 0},
      {"443", 443},
      {"+7", 7},
      {"-12", -12},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},  // one past the top
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"12a", std::nullopt},
      {"--1", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE is not a digit here
  };
  // The whole text must be a number: "12a" gives nothing rather than 12, and spaces on either side
  // are refused too.
  for (const Case& c : cases) EXPECT_EQ(parseInt64(c.in), c.want) << '"' << c.in << '"';
}

// Both bounds belong to the range: 1 and 65535 pass, while 0 and 65536, one step outside, give
// nothing. Text that is no number gives the same empty result, so a caller cannot tell the two
// refusals apart.
TEST(ParseInt64, RangeBoundsAreInclusive) {
  EXPECT_EQ(parseIntInRange("1", 1, 65535), 1);
  EXPECT_EQ(parseIntInRange("65535", 1, 65535), 65535);
  EXPECT_EQ(parseIntInRange("0", 1, 65535), std::nullopt);
  EXPECT_EQ(parseIntInRange("65536", 1, 65535), std::nullopt);
  EXPECT_EQ(parseIntInRange("x", 1, 65535), std::nullopt);
}

}  // namespace
}  // namespace bv
