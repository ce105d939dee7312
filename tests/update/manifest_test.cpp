/*
 * Pins down how the manifest helpers treat text, with no server or agent involved: the order of
 * dotted versions, which version strings are accepted, and how the JSON record becomes fields and
 * then the message that gets signed. The tests share no state.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace bv {
namespace {

TEST(CompareVersion, OrdersDottedNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"v1.0.26", "1.0.25", 1},
      {"1.0.25", "1.0.25", 0},
      {"1.0.24", "1.0.25", -1},
      {"1.10", "1.9", 1},
      {"1.2", "1.2.0", 0},
      {"1.2.3-beta", "1.2.0", 0},  // a part that is not a whole number is 0
      {"1.2.3-beta", "1.2.1", -1},
      {"r2", "1", 1},   // characters before the first digit are dropped
      {"vv2", "2", 0},  // only one leading v
      {"", "0", 0},
      {"1..2", "1.0.2", 0},
      {"99999999999999999999", "9223372036854775807", 0},  // beyond int64: the bound
      {"99999999999999999999", "9223372036854775806", 1},
      {"-5", "5", 0},  // the sign is dropped with what precedes the digit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compareVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // The swapped comparison must give the negated result, so one row covers both orders and a row
    // that wants 0 must be equal both ways.
    EXPECT_EQ(compareVersion(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(ManifestVersion, RefusesWhatCannotBeAFileNameOrALine) {
  EXPECT_TRUE(validManifestVersion("1.0.26"));
  // The length limit is checked from both sides: 64 characters pass here, 65 fail below.
  EXPECT_TRUE(validManifestVersion(std::string(64, '9')));
  for (std::string bad : {std::string(), std::string(65, '9'), std::string("1.0/26"),
                          std::string("1.0\\26"), std::string("1.0\n"), std::string("1\r0")}) {
    EXPECT_FALSE(validManifestVersion(bad)) << bad;
  }
}

TEST(Manifest, DecodesTheRecordAndSignsTheLowerCaseDigest) {
  auto [m, err] = decodeManifest(
      R"({"version":"1.0.26","url":"https://h/p.exe","sha256":"ABcd","signature":"c2ln",)"
      R"("extra":[1,2]})");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(m.version, "1.0.26");
  EXPECT_EQ(m.url, "https://h/p.exe");
  EXPECT_EQ(m.sha256, "ABcd");
  EXPECT_EQ(m.signature, "c2ln");
  // The digest is lowered while the message is built, not while decoding: m.sha256 still reads
  // "ABcd" above. Newlines separate the three members, so a version containing one would blur
  // where the next member starts.
  EXPECT_EQ(signedMessage(m), "1.0.26\nhttps://h/p.exe\nabcd");

  // A member of the wrong type, a top level that is not an object, a cut-off object and empty
  // text.
  for (const char* bad : {R"({"version":1})", "[1]", R"({"version":"1")", ""}) {
    EXPECT_TRUE(decodeManifest(bad).err) << bad;
  }
}

}  // namespace
}  // namespace bv
