/*
 * Checks which configuration records validateConfig accepts and with which message it refuses the
 * others, which texts isDeviceNumber takes, and how encodeConfigJSON and decodeConfigJSON turn a
 * record into JSON and back. The tests mostly start from fullConfig() or an empty Config and
 * change just the members under test, so a failure points at those members.
 */
#include "config/config.h"

#include <functional>

#include "config_fixture.h"
#include "gtest/gtest.h"

namespace {

using bvtest::fullConfig;

// Two flags relax the rules in different ways. foreignMachine lifts the need for an identity but
// not for a server. Clearing standalone lifts the format rules only: "legacy-agent" passes as an
// agent id, yet an empty token is still incomplete.
TEST(ConfigValidate, Table) {
  struct Case {
    const char* name;
    std::function<void(bv::Config&)> change;
    const char* want;  // "" for a valid record
  };
  const char* incomplete = "configuration is incomplete";
  const char* invalid = "standalone identity is invalid; existing credentials were not replaced";
  const Case cases[] = {
      {"full record", [](bv::Config&) {}, ""},
      {"no device number", [](bv::Config& c) { c.deviceNumber.clear(); }, ""},
      {"origin with trailing slash", [](bv::Config& c) { c.serverURL += "/"; }, ""},
      {"empty server", [](bv::Config& c) { c.serverURL.clear(); }, incomplete},
      {"empty agent id", [](bv::Config& c) { c.agentID.clear(); }, incomplete},
      {"empty token", [](bv::Config& c) { c.token.clear(); }, incomplete},
      {"legacy record without identity",
       [](bv::Config& c) {
         c.standalone = false;
         c.token.clear();
       },
       incomplete},
      {"foreign record without identity",
       [](bv::Config& c) {
         // All three identity texts may be empty at once, because a record from another machine
         // has no identity to offer here.
         c.foreignMachine = true;
         c.agentID.clear();
         c.token.clear();
         c.deviceNumber.clear();
       },
       ""},
      {"foreign record without server",
       [](bv::Config& c) {
         c.foreignMachine = true;
         c.serverURL.clear();
       },
       incomplete},
      {"foreign record keeps any identity text",
       [](bv::Config& c) {
         // standalone stays true in this row, so it is this flag alone that lets a one-character
         // agent id through.
         c.foreignMachine = true;
         c.agentID = 'X';  // one character (GCC 12 misreads "X" at -O3: -Wrestrict)
       },
       ""},
      {"http origin", [](bv::Config& c) { c.serverURL = "http://bell.example.com"; },
       "enter an HTTPS server origin"},
      {"origin with a path", [](bv::Config& c) { c.serverURL = "https://bell.example.com/api"; },
       "enter an HTTPS server origin"},
      {"upper-case agent id",
       [](bv::Config& c) {
         // Digits have no upper case, so this row depends on the sample id holding at least one
         // letter from a to f.
         for (auto& ch : c.agentID) ch = static_cast<char>(std::toupper(ch));
       },
       invalid},
      {"token of 63 digits", [](bv::Config& c) { c.token.pop_back(); }, invalid},
      {"token of 65 digits", [](bv::Config& c) { c.token += "0"; }, invalid},
      {"agent id with a non-hex letter", [](bv::Config& c) { c.agentID[10] = 'g'; }, invalid},
      {"device number with two groups", [](bv::Config& c) { c.deviceNumber = "PC-ABCD-1234"; },
       invalid},
      {"lower-case device number", [](bv::Config& c) { c.deviceNumber = "PC-abcd-1234-EF56"; },
       invalid},
      {"legacy record with free-form identity",
       [](bv::Config& c) {
         c.standalone = false;
         c.agentID = "legacy-agent";
         c.token = 'T';
         c.deviceNumber = "anything";
       },
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each row gets a fresh record, so the change made by one row cannot reach the next.
    bv::Config c = fullConfig();
    tc.change(c);
    auto [got, err] = bv::validateConfig(c);
    // want is a plain pointer, so its first character is tested; comparing it with "" would
    // compare addresses.
    if (*tc.want == '\0') {
      EXPECT_FALSE(err) << err.message();
      // For the row with the trailing slash this means that the slash is still there: validation
      // checks the origin but does not rewrite the record.
      EXPECT_EQ(got, c);  // returned unchanged, server text as stored
    } else {
      EXPECT_EQ(err.message(), tc.want);
    }
  }
}

// Accepted is "PC-" and three groups of four digits or upper-case letters, with nothing before or
// after, not even a final newline. The row with the umlaut is 17 bytes long in UTF-8, just like a
// valid number, so a check of the length alone would let it pass.
TEST(ConfigDeviceNumber, Pattern) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"PC-ABCD-1234-EF56", true},   {"PC-0000-0000-0000", true},    {"PC-ZZZZ-9999-A1B2", true},
      {"PC-ABCD-1234", false},       {"PC-ABCD-1234-EF5", false},    {"PC-ABCD-1234-EF567", false},
      {"PC-ABCD_1234-EF56", false},  {"pc-ABCD-1234-EF56", false},   {"PC-ABCD-1234-Ef56", false},
      {" PC-ABCD-1234-EF56", false}, {"PC-ABCD-1234-EF56\n", false}, {"", false},
      {"PC-ÄBCD-1234-EF5", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(bv::isDeviceNumber(tc.text), tc.ok) << tc.text;
}

TEST(ConfigJSON, FullRecordBytes) {
  bv::Config c = fullConfig();
  c.foreignMachine = true;  // never written
  EXPECT_EQ(bv::encodeConfigJSON(c),
            "{\"server_url\":\"https://bell.example.com:8443\","
            "\"agent_id\":\"" +
                bvtest::kAgentHex +
                "\","
                "\"token\":\"" +
                bvtest::kTokenHex +
                "\","
                "\"device_number\":\"PC-AB12-CD34-EF56\",\"standalone\":true,"
                "\"data_dir\":\"/srv/bellvane/data\",\"media_dir\":\"/srv/bellvane/data/media\","
                "\"active\":true,\"start_minute\":240,\"end_minute\":300,\"tts_vol\":80,"
                "\"mp3_vol\":70,\"duck_vol\":128,\"wn_volume\":100,\"wn2_volume\":90,"
                "\"update_manifest_url\":"
                "\"https://dl.example.com/pc/manifest.json?ch=stable\\u0026v=\\u003c1\\u003e\","
                "\"update_public_key\":\"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\"}");
}

// Four members vanish when empty or false: device_number, standalone, update_manifest_url and
// update_public_key. The others are written even at zero, so active appears as false where
// standalone does not appear at all.
TEST(ConfigJSON, MinimalRecordOmitsOptionalMembers) {
  EXPECT_EQ(bv::encodeConfigJSON(bv::Config{}),
            "{\"server_url\":\"\",\"agent_id\":\"\",\"token\":\"\",\"data_dir\":\"\","
            "\"media_dir\":\"\",\"active\":false,\"start_minute\":0,\"end_minute\":0,"
            "\"tts_vol\":0,\"mp3_vol\":0,\"duck_vol\":0,\"wn_volume\":0,\"wn2_volume\":0}");
}

TEST(ConfigJSON, DecodeRoundTripAndLeniency) {
  bv::Config c = fullConfig();
  auto [back, err] = bv::decodeConfigJSON(bv::encodeConfigJSON(c));
  ASSERT_FALSE(err) << err.message();
  // The JSON has no member for foreignMachine, so a record with that flag set would not come back
  // equal.
  EXPECT_EQ(back, c);

  // Unknown members are ignored, missing ones stay zero, white space allowed.
  auto [partial, perr] = bv::decodeConfigJSON(
      " {\"server_url\":\"https://a.example\",\"volume\":3,\"extra\":{\"x\":[1,2]},"
      "\"tts_vol\":55,\"standalone\":true,\"device_number\":null}\n");
  ASSERT_FALSE(perr) << perr.message();
  // A null device_number counts as a missing one: it leaves the text empty and raises no error.
  bv::Config want;
  want.serverURL = "https://a.example";
  want.ttsVolume = 55;
  want.standalone = true;
  EXPECT_EQ(partial, want);

  // Leniency ends at the type of a known member: a quoted number, a number for a flag or a text,
  // and a fraction for a volume are errors, as are a top-level array and text that is cut short.
  for (const char* bad : {"{\"tts_vol\":\"55\"}", "{\"standalone\":1}", "{\"token\":5}",
                          "{\"mp3_vol\":1.5}", "[1,2]", "{\"server_url\":"}) {
    auto [v, berr] = bv::decodeConfigJSON(bad);
    EXPECT_TRUE(berr) << bad;
  }
}

}  // namespace
