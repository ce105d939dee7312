// The Windows services behind the configuration: DPAPI, the installation's
// MachineGuid and the roaming application-data folder.
#include <windows.h>
// windows.h first
#include <knownfolders.h>
#include <shlobj.h>
#include <stdlib.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/wintext.h"
#include "config/config.h"
#include "config/protect.h"
#include "config_fixture.h"
#include "gtest/gtest.h"
#include "support/platform.h"
#include "support/tempdir.h"

namespace {

// The first bytes of every DPAPI blob: version 1 and the provider
// {df9d8cd0-1501-11d1-8c7a-00c04fc297eb}. Wine's DPAPI writes a marker of its
// own where Windows writes the provider.
const std::string kDpapiHeader(
    "\x01\x00\x00\x00\xd0\x8c\x9d\xdf\x01\x15\xd1\x11\x8c\x7a\x00\xc0\x4f\xc2\x97\xeb", 20);
// The length is explicit because the bytes contain NULs: 4 version bytes, 15 characters and a
// closing NUL make 20, as many as in the Windows header.
const std::string kWineDpapiHeader("\x01\x00\x00\x00Wine Crypt32 ok\x00", 20);

// Chosen at run time, since the same test program runs on Windows and under Wine.
const std::string& systemBlobHeader() {
  return bvtest::underWine() ? kWineDpapiHeader : kDpapiHeader;
}

TEST(ProtectData, RoundTripInBothScopes) {
  std::string secret = "{\"token\":\"" + bvtest::kTokenHex + "\"}";
  for (bv::ProtectScope scope : {bv::ProtectScope::kMachine, bv::ProtectScope::kUser}) {
    SCOPED_TRACE(scope == bv::ProtectScope::kMachine ? "machine scope" : "user scope");
    for (const std::string& data : {secret, std::string(), std::string("\0\x01\xff", 3)}) {
      auto [blob, err] = bv::protectWindowsData(data, scope);
      ASSERT_FALSE(err) << err.message();
      // Shows that the blob comes from the system's DPAPI and not from some other format that
      // would also survive a round trip.
      EXPECT_EQ(blob.substr(0, systemBlobHeader().size()), systemBlobHeader());
      // An empty text would be found at offset 0 of every blob.
      if (!data.empty()) {
        EXPECT_EQ(blob.find(data), std::string::npos);
      }
      auto [plain, oerr] = bv::unprotectWindowsData(blob);
      ASSERT_FALSE(oerr) << oerr.message();
      EXPECT_EQ(plain, data);
    }
  }
}

TEST(ProtectData, DamageFailsToOpenWithTheSystemsError) {
  auto [blob, err] = bv::protectWindowsData("agent identity", bv::ProtectScope::kMachine);
  ASSERT_FALSE(err);
  // A byte of the encrypted part, of the signature at the end, and a cut.
  for (const std::string& bad : {[&] {
                                   std::string b = blob;
                                   b[b.size() / 2] ^= 0x20;
                                   return b;
                                 }(),
                                 [&] {
                                   std::string b = blob;
                                   b[b.size() - 1] ^= 0x01;
                                   return b;
                                 }(),
                                 blob.substr(0, blob.size() - 1), std::string("BVDP")}) {
    auto [plain, oerr] = bv::unprotectWindowsData(bad);
    EXPECT_TRUE(oerr);
    // The wording belongs to the system and can vary with its language, so the test asks only for
    // some text.
    EXPECT_NE(oerr.message(), "");
    // A failed call must not hand out partly decrypted data.
    EXPECT_EQ(plain, "");
  }
}

// Reads the registry directly, so the expected digest does not rest on the code under test. Every
// failure gives an empty string, including a value too long for the buffer.
std::string registryMachineGuid() {
  wchar_t buf[256];
  // Counted in bytes, not characters: 512 for 256 wide characters of two bytes each.
  DWORD size = sizeof buf;
  // Asking for the 64-bit view makes a 32-bit build read the same value as a 64-bit one.
  // RegGetValueW also ensures the closing NUL that reading buf as a string relies on.
  LSTATUS st =
      ::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                     RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buf, &size);
  if (st != ERROR_SUCCESS) return "";
  return bv::win::narrow(buf);
}

TEST(MachineId, DigestOfTheInstallationsMachineGuid) {
  std::string guid = registryMachineGuid();
  // Stops the test here, because a digest of an empty text would say nothing about the
  // installation.
  ASSERT_NE(guid, "") << "no MachineGuid in the registry";
  auto [id, err] = bv::currentMachineID();
  ASSERT_FALSE(err) << err.message();
  // Same steps as for the test's own file: trim, lower case, then SHA-256.
  EXPECT_EQ(id, bv::sha256Hex(bv::asciiLower(bv::trimSpace(guid))));
  EXPECT_EQ(bv::currentMachineID().value(), id);
}

TEST(MachineId, TestSourceIsNormalisedTheSameWay) {
  bvtest::MachineIdentity machine("ABC-DEF");
  auto [upper, err] = bv::currentMachineID();
  ASSERT_FALSE(err) << err.message();
  // With the newline that set() adds, the file ends in "\r\n\n"; the carriage return has to be
  // trimmed as well.
  machine.set("  abc-def\r\n");
  EXPECT_EQ(bv::currentMachineID().value(), upper);
  EXPECT_EQ(upper, bv::sha256Hex("abc-def"));
  machine.set(" \t\r ");
  EXPECT_EQ(bv::currentMachineID().err.message(),
            "Windows machine identity is empty; saved PC identity was not replaced");
}

TEST(ConfigPaths, DefaultsAndLegacyLocation) {
  EXPECT_EQ(bv::defaultDataDir("C:\\BellVane\\config.dpapi"), "C:\\BellVane\\data");
  EXPECT_EQ(bv::defaultMediaDir("C:\\BellVane\\config.dpapi"), "C:\\BellVane\\data\\media");
  auto [exe, exeErr] = bv::fs::executablePath();
  ASSERT_FALSE(exeErr) << exeErr.message();
  EXPECT_TRUE(bv::hasSuffix(exe, "\\config_tests.exe")) << exe;
  // The length is tested first, so the indexes 1 and 2 are valid when they are read.
  EXPECT_TRUE(exe.size() > 3 && exe[1] == ':' && exe[2] == '\\') << exe;
  EXPECT_TRUE(bvtest::exists(exe)) << exe;
  EXPECT_EQ(bv::defaultConfigPath(), bv::fs::dirName(exe) + "\\config.dpapi");

  // The roaming folder as the shell names it, and as the environment of
  // every Windows (and Wine) process names it: two sources, one answer.
  auto [legacy, legacyErr] = bv::legacyConfigPath();
  ASSERT_FALSE(legacyErr) << legacyErr.message();
  PWSTR roaming = nullptr;
  // ASSERT, because after a failure roaming would be null and could not be converted in the next
  // step.
  ASSERT_EQ(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming), S_OK);
  // Builds an own copy of the path before the shell's buffer is released; the caller has to free
  // that buffer with CoTaskMemFree.
  std::string want = bv::win::narrow(roaming) + "\\BellVane\\PC\\config.dpapi";
  ::CoTaskMemFree(roaming);
  EXPECT_EQ(legacy, want);
  const wchar_t* appData = _wgetenv(L"APPDATA");
  ASSERT_NE(appData, nullptr);
  // Compared without regard to case, unlike the shell's answer above: Windows paths ignore case,
  // and the environment may spell the folder differently.
  EXPECT_TRUE(bv::equalFoldAscii(legacy, bv::win::narrow(appData) + "\\BellVane\\PC\\config.dpapi"))
      << legacy;
}

}  // namespace
