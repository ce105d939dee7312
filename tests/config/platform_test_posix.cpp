// The Linux stand-ins for data protection, the machine identity and the
// per-user folder.
#include <cstdlib>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/protect.h"
#include "config/shared_config.h"
#include "config_fixture.h"
#include "gtest/gtest.h"
#include "support/machine_id_file.h"
#include "support/tempdir.h"

namespace {

// The single message for damaged, cut and foreign blobs alike. One test below also expects it at
// the end of a longer message from decodeSharedConfig.
const char* kInvalid = "The data is invalid.";

TEST(ProtectData, RoundTripInBothScopes) {
  // The blobs depend on the machine identity, so this object has to live until the last one is
  // opened.
  bvtest::MachineIdentity machine("protect-machine-1");
  std::string secret = "{\"token\":\"" + bvtest::kTokenHex + "\"}";
  for (bv::ProtectScope scope : {bv::ProtectScope::kMachine, bv::ProtectScope::kUser}) {
    // The third text holds a NUL, so its length of 3 is passed explicitly; without it the string
    // would end before its first byte.
    for (const std::string& data : {secret, std::string(), std::string("\0\x01\xff", 3)}) {
      auto [blob, err] = bv::protectWindowsData(data, scope);
      ASSERT_FALSE(err) << err.message();
      // An empty text is found at offset 0 of any blob, so the search would fail for it without
      // meaning anything.
      if (!data.empty()) {
        EXPECT_EQ(blob.find(data), std::string::npos);
      }
      // Opening is not told the scope, so the blob alone must be enough for either one.
      auto [plain, oerr] = bv::unprotectWindowsData(blob);
      ASSERT_FALSE(oerr) << oerr.message();
      EXPECT_EQ(plain, data);
    }
  }
  // Every blob has its own nonce.
  EXPECT_NE(bv::protectWindowsData(secret, bv::ProtectScope::kMachine).value(),
            bv::protectWindowsData(secret, bv::ProtectScope::kMachine).value());
}

TEST(ProtectData, AnyDamageFailsToOpen) {
  bvtest::MachineIdentity machine("protect-machine-1");
  auto [blob, err] = bv::protectWindowsData("agent identity", bv::ProtectScope::kMachine);
  ASSERT_FALSE(err);
  // Damages one byte at a time, so no byte of the blob may go unchecked. XOR with a non-zero value
  // always changes the byte, whatever it was.
  for (size_t i = 0; i < blob.size(); ++i) {
    std::string bad = blob;
    bad[i] = static_cast<char>(bad[i] ^ 0x20);
    EXPECT_EQ(bv::unprotectWindowsData(bad).err.message(), kInvalid) << "byte " << i;
  }
  // One byte short, one byte too many, nothing at all, and a text of four bytes: a wrong length
  // must fail with the same message as a changed byte.
  for (const std::string& bad :
       {blob.substr(0, blob.size() - 1), blob + "x", std::string(), std::string("BVDP")}) {
    EXPECT_EQ(bv::unprotectWindowsData(bad).err.message(), kInvalid);
  }
}

TEST(ProtectData, OtherMachineIdentityFailsToOpen) {
  bvtest::MachineIdentity machine("protect-machine-1");
  for (bv::ProtectScope scope : {bv::ProtectScope::kMachine, bv::ProtectScope::kUser}) {
    // The previous pass left another spelling of the identity in the file, so each pass starts by
    // writing the plain one.
    machine.set("protect-machine-1");
    auto [blob, err] = bv::protectWindowsData("agent identity", scope);
    ASSERT_FALSE(err);
    machine.set("protect-machine-2");
    EXPECT_EQ(bv::unprotectWindowsData(blob).err.message(), kInvalid);
    // The same identity written differently is the same machine.
    machine.set("  PROTECT-MACHINE-1 ");
    // The same blob that was just refused opens again, which shows that the refusal came from the
    // identity and did not depend on the blob. User scope is bound to the machine in the same way
    // as machine scope.
    EXPECT_EQ(bv::unprotectWindowsData(blob).value(), "agent identity");
  }
}

TEST(ProtectData, SharedIdentityFromAnotherMachineFailsToDecrypt) {
  // A container whose machine id was rewritten to this machine's (checksum
  // included) still cannot open an identity sealed elsewhere.
  bvtest::MachineIdentity machine("protect-machine-1");
  bvtest::TempDir dir;
  auto [bytes, err] = bv::encodeSharedConfig(dir.file("config.dpapi"), bvtest::fullConfig());
  ASSERT_FALSE(err);
  // From here on the process counts as the second machine, while bytes holds an identity sealed
  // under the first.
  machine.set("protect-machine-2");
  // This step parses without comparing machines, so it succeeds under the other identity as well.
  auto [s, derr] = bv::decodeSharedConfigJSON(bytes);
  ASSERT_FALSE(derr);
  s.machineID = bv::currentMachineID().value();
  // Must come after the new machine id, because the checksum covers that member. In the other
  // order the container would be refused as damaged and never reach decryption.
  s.checksum = bv::checksum(s).value();
  auto [c, cerr] = bv::decodeSharedConfig(bv::encodeSharedConfigJSON(s));
  EXPECT_EQ(
      cerr.message(),
      std::string("cannot decrypt this PC's identity; credentials were not replaced: ") + kInvalid);
}

TEST(MachineId, NormalisedDigestOfTheSource) {
  bvtest::MachineIdentity machine("ABC-DEF");
  auto [upper, err] = bv::currentMachineID();
  ASSERT_FALSE(err) << err.message();
  machine.set("  abc-def\n");
  auto [lower, err2] = bv::currentMachineID();
  ASSERT_FALSE(err2);
  EXPECT_EQ(upper, lower);
  // The source is trimmed, put in lower case and then hashed, so "ABC-DEF" and "  abc-def" both
  // give the digest of "abc-def".
  EXPECT_EQ(upper, bv::sha256Hex("abc-def"));
  EXPECT_TRUE(bv::isLowerHex(upper, 64));

  machine.set("abc-deg");
  EXPECT_NE(bv::currentMachineID().value(), upper);

  // White space trims to nothing. Hashing that would give all machines with a blank source the
  // same identity, so it has to be an error.
  machine.set(" \t\r ");
  EXPECT_EQ(bv::currentMachineID().err.message(),
            "Windows machine identity is empty; saved PC identity was not replaced");

  bvtest::TempDir dir;
  // Bypasses machine.set(), which would create the file. The error must still be recognisable as
  // errNotExist.
  bvtest::useMachineIdFile(dir.file("missing"));
  EXPECT_TRUE(bv::is(bv::currentMachineID().err, bv::errNotExist()));
}

TEST(MachineId, SystemSourceGivesAStableDigest) {
  if (!bvtest::exists("/etc/machine-id") && !bvtest::exists("/var/lib/dbus/machine-id")) {
    GTEST_SKIP() << "no machine id on this system";
  }
  auto [a, err] = bv::currentMachineID();
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(bv::isLowerHex(a, 64));
  EXPECT_EQ(bv::currentMachineID().value(), a);
}

// Sets an environment variable (nullptr: removes it) for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    // Copied before set() runs, because changing the environment may invalidate the pointer that
    // getenv returned.
    if (old) saved_ = old;
    // Tells a variable that was empty from one that was not set, so the destructor can restore
    // either state.
    had_ = old != nullptr;
    set(value);
  }
  ~ScopedEnv() { set(had_ ? saved_.c_str() : nullptr); }
  void set(const char* value) {
    if (value) {
      ::setenv(name_, value, 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass literals.
  const char* name_;
  std::string saved_;
  bool had_ = false;
};

TEST(ConfigPaths, DefaultsAndLegacyLocation) {
  EXPECT_EQ(bv::defaultDataDir("/opt/bellvane/config.dpapi"), "/opt/bellvane/data");
  EXPECT_EQ(bv::defaultMediaDir("/opt/bellvane/config.dpapi"), "/opt/bellvane/data/media");
  // A bare file name has no folder part, and the result is then relative, with no "./" in front.
  EXPECT_EQ(bv::defaultDataDir("config.dpapi"), "data");
  // The executable is this test program, named by its full path; the
  // default configuration lies beside it.
  auto [exe, exeErr] = bv::fs::executablePath();
  ASSERT_FALSE(exeErr) << exeErr.message();
  EXPECT_TRUE(bv::hasPrefix(exe, "/") && bv::hasSuffix(exe, "/config_tests")) << exe;
  EXPECT_TRUE(bvtest::exists(exe)) << exe;
  EXPECT_EQ(bv::defaultConfigPath(), bv::fs::dirName(exe) + "/config.dpapi");

  // The per-user location: $XDG_CONFIG_HOME, else $HOME/.config; every case
  // runs, whatever the environment of the test run holds.
  ScopedEnv home("HOME", "/home/shop");
  ScopedEnv xdg("XDG_CONFIG_HOME", "/home/shop/.cfg");
  EXPECT_EQ(bv::legacyConfigPath().value(), "/home/shop/.cfg/BellVane/PC/config.dpapi");
  // Set but empty is treated like not set. The cast gives both elements the type const char*; a
  // bare nullptr would leave the list without a common type.
  for (const char* unset : {"", static_cast<const char*>(nullptr)}) {
    xdg.set(unset);
    auto [path, err] = bv::legacyConfigPath();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(path, "/home/shop/.config/BellVane/PC/config.dpapi");
  }
  // A relative folder is an error and not a reason to fall back, although HOME is still set at
  // this point.
  xdg.set("relative/cfg");
  EXPECT_TRUE(bv::legacyConfigPath().err);
  xdg.set(nullptr);
  home.set(nullptr);
  EXPECT_TRUE(bv::legacyConfigPath().err);
}

}  // namespace
