#include "config/shared_config.h"

#include <functional>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/protect.h"
#include "config_fixture.h"
#include "gtest/gtest.h"

namespace {

using bvtest::fullConfig;

const char* kDamaged = "shared configuration is damaged or unsupported; identity was not replaced";

class SharedConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("config.dpapi");
    auto [bytes, err] = bv::encodeSharedConfig(path_, fullConfig(dir_.path()));
    ASSERT_FALSE(err) << err.message();
    bytes_ = bytes;
  }

  // Decodes the container, lets `change` alter it, and encodes it again with
  // a matching checksum, so only the altered member is wrong.
  std::string resealed(const std::function<void(bv::SharedConfig&)>& change) {
    auto [s, err] = bv::decodeSharedConfigJSON(bytes_);
    EXPECT_FALSE(err) << err.message();
    change(s);
    s.checksum = bv::checksum(s).value();
    return bv::encodeSharedConfigJSON(s);
  }

  bvtest::MachineIdentity machine_{"8d0e4c7ef1a94b0c9a6f1f3b2c4d5e6f"};
  bvtest::TempDir dir_;
  std::string path_;
  std::string bytes_;
};

TEST_F(SharedConfigTest, RoundTripKeepsTheWholeRecord) {
  auto [c, err] = bv::decodeSharedConfig(bytes_);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(c, fullConfig(dir_.path()));
  // decodeConfig recognises the container as JSON.
  auto [c2, err2] = bv::decodeConfig(bytes_);
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(c2, c);
}

// A record whose text is not UTF-8 (an origin given on the command line
// with a raw byte) is saved as it reads back, each such byte as U+FFFD: the
// checksum covers the decoded form, so the file still loads.
TEST_F(SharedConfigTest, TextThatIsNotUtf8IsSavedAsItReadsBack) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::function<void(bv::Config&, const std::string&)> set;
  } cases[] = {
      {"server",
       [](bv::Config& c, const std::string& t) { c.serverURL = "https://b" + t + ".example"; }},
      {"update source",
       [](bv::Config& c, const std::string& t) { c.updateManifestURL = "https://u/" + t; }},
      {"update key", [](bv::Config& c, const std::string& t) { c.updatePublicKey = "k" + t; }},
      {"media folder", [](bv::Config& c, const std::string& t) { c.mediaDir += t; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bv::Config given = fullConfig(dir_.path());
    c.set(given, "\xF0\xFF\xED\xA0\x80");  // a cut sequence, a stray byte, a surrogate
    bv::Config read = fullConfig(dir_.path());
    c.set(read, fffd + fffd + fffd + fffd + fffd);
    auto [bytes, err] = bv::encodeSharedConfig(path_, given);
    ASSERT_FALSE(err) << err.message();
    auto [back, backErr] = bv::decodeConfig(bytes);
    ASSERT_FALSE(backErr) << backErr.message();
    EXPECT_EQ(back, read);
  }
}

TEST_F(SharedConfigTest, ContainerLayout) {
  auto [v, err] = bv::json::parse(bytes_);
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(v.isObject());
  EXPECT_EQ(v.find("format_version")->asNumber().value, 1);
  EXPECT_EQ(v.find("machine_id")->asString(), bv::sha256Hex("8d0e4c7ef1a94b0c9a6f1f3b2c4d5e6f"));
  EXPECT_EQ(v.find("source_root")->asString(), bv::fs::absolutePath(dir_.path()).value());

  // Members in order; settings reduced: no identity, no folders, inactive,
  // standalone, no device number; the rest as in the record.
  bv::Config want = fullConfig(dir_.path());
  std::string settings =
      "{\"server_url\":\"https://bell.example.com:8443\",\"agent_id\":\"\",\"token\":\"\","
      "\"standalone\":true,\"data_dir\":\"\",\"media_dir\":\"\",\"active\":false,"
      "\"start_minute\":240,\"end_minute\":300,\"tts_vol\":80,\"mp3_vol\":70,\"duck_vol\":128,"
      "\"wn_volume\":100,\"wn2_volume\":90,\"update_manifest_url\":"
      "\"https://dl.example.com/pc/manifest.json?ch=stable\\u0026v=\\u003c1\\u003e\","
      "\"update_public_key\":\"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\"}";
  std::string prefix = "{\"format_version\":1,\"machine_id\":\"" +
                       v.find("machine_id")->asString() +
                       "\",\"source_root\":" + bv::json::encode(*v.find("source_root")) +
                       ",\"settings\":" + settings + ",\"identity\":\"";
  EXPECT_EQ(bytes_.substr(0, prefix.size()), prefix);
  EXPECT_EQ(bytes_.find(bvtest::kTokenHex), std::string::npos);
  EXPECT_EQ(bytes_.find(bvtest::kAgentHex), std::string::npos);

  // The identity opens to the JSON of the full record.
  auto [blob, berr] = bv::base64Decode(v.find("identity")->asString());
  ASSERT_FALSE(berr);
  auto [plain, perr] = bv::unprotectWindowsData(blob);
  ASSERT_FALSE(perr) << perr.message();
  EXPECT_EQ(plain, bv::encodeConfigJSON(want));

  // The checksum is the digest of the very same bytes with an empty checksum.
  std::string sum = v.find("checksum")->asString();
  ASSERT_TRUE(bv::hasSuffix(bytes_, ",\"checksum\":\"" + sum + "\"}"));
  std::string unsummed = bytes_.substr(0, bytes_.size() - sum.size() - 2) + "\"}";
  EXPECT_EQ(sum, bv::sha256Hex(unsummed));
  EXPECT_EQ(bv::checksum(bv::decodeSharedConfigJSON(bytes_).value()).value(), sum);
}

TEST_F(SharedConfigTest, DamagedOrUnsupportedContainersAreRefused) {
  auto replaceOnce = [&](const std::string& from, const std::string& to) {
    std::string b = bytes_;
    size_t at = b.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? b : b.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"one character of settings", replaceOnce("\"tts_vol\":80", "\"tts_vol\":81")},
      {"server in settings", replaceOnce("bell.example.com", "bell.example.net")},
      {"format version 2", resealed([](bv::SharedConfig& s) { s.version = 2; })},
      {"format version missing", resealed([](bv::SharedConfig& s) { s.version = 0; })},
      {"empty source root", resealed([](bv::SharedConfig& s) { s.sourceRoot.clear(); })},
      {"empty identity", resealed([](bv::SharedConfig& s) { s.identity.clear(); })},
      {"upper-case machine id", resealed([](bv::SharedConfig& s) {
         for (auto& ch : s.machineID) ch = static_cast<char>(std::toupper(ch));
       })},
      {"short machine id", resealed([](bv::SharedConfig& s) { s.machineID.pop_back(); })},
      {"checksum of other bytes",
       replaceOnce(bv::decodeSharedConfigJSON(bytes_).value().checksum, std::string(64, '0'))},
      {"empty object", "{}"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [c, err] = bv::decodeSharedConfig(tc.bytes);
    EXPECT_EQ(err.message(), kDamaged);
  }
  // A checksum over reordered or spaced bytes is still the checksum of the
  // decoded container: added white space alone does no harm.
  auto [c, err] = bv::decodeSharedConfig(replaceOnce(",\"settings\":", ",\n  \"settings\" : "));
  EXPECT_FALSE(err) << err.message();
}

TEST_F(SharedConfigTest, WrongMemberTypesAreDecodingErrors) {
  for (std::string bad : {"{\"settings\":\"x\"}", "{\"format_version\":\"1\"}",
                          "{\"settings\":{\"tts_vol\":true}}", "{\"identity\":\"***\"}", "[]"}) {
    auto [c, err] = bv::decodeSharedConfig(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_NE(err.message(), kDamaged) << bad;
  }
}

TEST_F(SharedConfigTest, AnotherInstallationGetsOnlyTheSettings) {
  bv::Config want = fullConfig(dir_.path());
  want.agentID.clear();
  want.token.clear();
  want.deviceNumber.clear();
  want.dataDir.clear();
  want.mediaDir.clear();
  want.active = false;
  want.standalone = true;
  want.foreignMachine = true;

  auto [c, err] = bv::decodeSharedConfigForMachine(bytes_, bv::sha256Hex("another-machine"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(c, want);

  // The same through the file on a machine with another identity.
  machine_.set("another-machine");
  bvtest::writeAll(path_, bytes_);
  auto [loaded, lerr] = bv::loadConfig(path_);
  ASSERT_FALSE(lerr) << lerr.message();
  // Loading also points the folders at this installation's defaults.
  want.dataDir = bv::defaultDataDir(path_);
  want.mediaDir = bv::defaultMediaDir(path_);
  EXPECT_EQ(loaded, want);
}

TEST_F(SharedConfigTest, EmptyMachineIdentityStopsEncoding) {
  machine_.set(" \t ");
  auto [bytes, err] = bv::encodeSharedConfig(path_, fullConfig());
  EXPECT_EQ(err.message(),
            "read Windows machine identity: Windows machine identity is empty; saved PC "
            "identity was not replaced");
  auto [c, derr] = bv::decodeSharedConfig(bytes_);
  EXPECT_TRUE(bv::hasPrefix(derr.message(), "read Windows machine identity: "));
}

}  // namespace
