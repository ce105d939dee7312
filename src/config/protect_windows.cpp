// The Windows data-protection API (DPAPI).
#include <windows.h>
// windows.h first
#include <dpapi.h>

#include "base/wintext.h"
#include "config/protect.h"

namespace bv {

namespace {

constexpr wchar_t kDescription[] = L"BELLVANE PC agent";

}  // namespace

Result<std::string> protectWindowsData(std::string_view data, bool protect, bool machineScope) {
  DATA_BLOB in{};
  in.cbData = static_cast<DWORD>(data.size());
  // An empty input is an empty blob; the API only reads through the pointer.
  in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(data.data()));
  DATA_BLOB out{};
  BOOL ok;
  if (protect) {
    DWORD flags = CRYPTPROTECT_UI_FORBIDDEN;
    if (machineScope) flags |= CRYPTPROTECT_LOCAL_MACHINE;
    ok = ::CryptProtectData(&in, kDescription, nullptr, nullptr, nullptr, flags, &out);
  } else {
    LPWSTR description = nullptr;
    ok = ::CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr,
                              CRYPTPROTECT_UI_FORBIDDEN, &out);
    if (description != nullptr) ::LocalFree(description);
  }
  if (!ok) return win::codeError(::GetLastError());
  std::string result(reinterpret_cast<const char*>(out.pbData), out.cbData);
  if (out.pbData != nullptr) {
    if (!protect) ::SecureZeroMemory(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
  }
  return {std::move(result), Error()};
}

}  // namespace bv
