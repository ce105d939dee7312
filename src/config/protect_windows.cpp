// The Windows data-protection API (DPAPI).
#include <windows.h>
// windows.h first
#include <dpapi.h>

#include "base/scope_exit.h"
#include "base/winhandle.h"
#include "base/wintext.h"
#include "config/protect.h"

namespace bv {

namespace {

constexpr wchar_t kDescription[] = L"BELLVANE PC agent";

// Borrows the caller's bytes without copying, so data must outlive the API call. Run checkSize
// first: cbData has 32 bits and the cast would silently cut a longer length.
DATA_BLOB blobOf(std::string_view data) {
  DATA_BLOB in{};
  in.cbData = static_cast<DWORD>(data.size());
  // An empty input is an empty blob; the API only reads through the pointer.
  in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(data.data()));
  return in;
}

Error checkSize(std::string_view data) {
  if (data.size() > MAXDWORD) return Error::make("data too large to protect");
  return Error();
}

}  // namespace

Result<std::string> protectWindowsData(std::string_view data, ProtectScope scope) {
  if (Error err = checkSize(data)) return err;
  DATA_BLOB in = blobOf(data);
  DATA_BLOB out{};
  // With this flag the call fails instead of showing a prompt.
  DWORD flags = CRYPTPROTECT_UI_FORBIDDEN;
  // Without this flag the blob is tied to the current user; with it, any user on this computer can
  // decrypt it.
  if (scope == ProtectScope::kMachine) flags |= CRYPTPROTECT_LOCAL_MACHINE;
  if (!::CryptProtectData(&in, kDescription, nullptr, nullptr, nullptr, flags, &out)) {
    return win::codeError(::GetLastError());
  }
  // The API allocates the output buffer and leaves freeing it to the caller.
  win::LocalMemory owned(out.pbData);
  return {std::string(reinterpret_cast<const char*>(out.pbData), out.cbData), Error()};
}

Result<std::string> unprotectWindowsData(std::string_view blob) {
  if (Error err = checkSize(blob)) return err;
  DATA_BLOB in = blobOf(blob);
  DATA_BLOB out{};
  win::LocalMemory description;
  if (!::CryptUnprotectData(&in, reinterpret_cast<LPWSTR*>(description.receive()), nullptr, nullptr,
                            nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return win::codeError(::GetLastError());
  }
  // Must be declared before the wipe: locals are destroyed in reverse order, so the bytes are
  // zeroed before the buffer is released, and after the returned string has been built.
  win::LocalMemory owned(out.pbData);
  // The plain bytes leave no copy behind in the system's buffer.
  auto wipe = ScopeExit([&] {
    if (out.pbData != nullptr) ::SecureZeroMemory(out.pbData, out.cbData);
  });
  return {std::string(reinterpret_cast<const char*>(out.pbData), out.cbData), Error()};
}

}  // namespace bv
