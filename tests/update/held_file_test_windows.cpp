// Windows keeps a held file as it is: the handle shares reading only, and
// the system (wineserver under Wine) refuses every other handle that would
// write, delete or rename it.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/wintext.h"
#include "support/tempdir.h"
#include "update/install_system.h"

namespace bv {
namespace {

using bvtest::readAll;
using bvtest::writeAll;

std::wstring wide(const std::string& path) {
  return win::widenExact(path).value();
}

TEST(HeldFileWindows, NoOtherHandleMayWriteDeleteOrRenameItMeanwhile) {
  bvtest::TempDir dir;
  std::string path = dir.file("agent.exe.update");
  std::string other = dir.file("intruder.exe");
  writeAll(path, "the verified payload");
  writeAll(other, "another program");
  {
    auto [held, err] = holdFile(path, true);
    ASSERT_FALSE(err) << err.message();

    HANDLE writer = ::CreateFileW(wide(path).c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD code = ::GetLastError();
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
    EXPECT_FALSE(::DeleteFileW(wide(path).c_str()));
    EXPECT_FALSE(::MoveFileExW(wide(path).c_str(), wide(dir.file("moved")).c_str(), 0));
    EXPECT_FALSE(::MoveFileExW(wide(other).c_str(), wide(path).c_str(), MOVEFILE_REPLACE_EXISTING));

    auto [digest, hashErr] = held.sha256Hex();
    ASSERT_FALSE(hashErr) << hashErr.message();
    EXPECT_EQ(digest, sha256Hex("the verified payload"));
  }
  EXPECT_EQ(readAll(path), "the verified payload");
  EXPECT_EQ(readAll(other), "another program");
}

// A file another handle has open for writing is not held: its bytes could
// change under the hash.
TEST(HeldFileWindows, AFileOpenForWritingIsNotHeld) {
  bvtest::TempDir dir;
  std::string path = dir.file("agent.exe.update");
  writeAll(path, "the verified payload");
  HANDLE writer = ::CreateFileW(wide(path).c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  auto [held, err] = holdFile(path, true);
  EXPECT_TRUE(err);
  ::CloseHandle(writer);
  auto [again, againErr] = holdFile(path, true);
  EXPECT_FALSE(againErr) << againErr.message();
}

}  // namespace
}  // namespace bv
