// The named pipe's security: only the system and the user may open it.
#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <sddl.h>

#include "base/winhandle.h"
#include "base/wintext.h"
#include "desktop/activation_pipe.h"
#include "desktop/activation_pipe_io.h"
#include "desktop/activation_pipe_support.h"
#include "gtest/gtest.h"

namespace bv {
namespace {

// The string SID of this process's user.
std::string ownSid() {
  win::Handle token;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.receive()));
  char buf[512];
  DWORD size = sizeof buf;
  EXPECT_TRUE(::GetTokenInformation(token.get(), TokenUser, buf, size, &size));
  LPWSTR text = nullptr;
  EXPECT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text));
  std::string sid = win::narrow(text);
  ::LocalFree(text);
  return sid;
}

TEST(ActivationPipeWindows, ThePipeAdmitsTheSystemAndTheUserAlone) {
  std::string name = bvtest::testPipeName();
  EXPECT_EQ(name.rfind(R"(\\.\pipe\)", 0), 0u) << name;
  auto [end, err] = pipeio::newServerEnd(name);
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(end->create());
  win::Handle pipe(
      ::CreateFileW(win::widen(name).c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(pipe) << win::errorText(::GetLastError());
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD code = ::GetSecurityInfo(pipe.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                 nullptr, nullptr, nullptr, &sd);
  ASSERT_EQ(code, static_cast<DWORD>(ERROR_SUCCESS)) << win::errorText(code);
  LPWSTR text = nullptr;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
  std::string sddl = win::narrow(text);
  ::LocalFree(text);
  ::LocalFree(sd);
  // Generic-all comes back mapped to the file rights (FA) on Windows, as
  // given (GA) under Wine: the same two entries and nobody else.
  const std::string sid = ownSid();
  EXPECT_TRUE(sddl == "D:P(A;;FA;;;SY)(A;;FA;;;" + sid + ")" ||
              sddl == "D:P(A;;GA;;;SY)(A;;GA;;;" + sid + ")")
      << sddl;
}

}  // namespace
}  // namespace bv
