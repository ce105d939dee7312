// The identity of a Windows installation is the MachineGuid value of the
// Cryptography key, read in the 64-bit registry view whatever the process's
// own bitness; the roaming folder is the known folder RoamingAppData.
#include <windows.h>
// windows.h first
#include <knownfolders.h>
#include <shlobj.h>

#include "base/winhandle.h"
#include "base/wintext.h"
#include "config/machine_id.h"

namespace bv {

Result<std::string> readSystemMachineId() {
  win::RegKey key;
  LSTATUS st = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                               KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.receive());
  if (st != ERROR_SUCCESS) return win::codeError(static_cast<DWORD>(st));
  std::wstring value;
  DWORD size = 0;
  st = ::RegGetValueW(key.get(), nullptr, L"MachineGuid", RRF_RT_REG_SZ, nullptr, nullptr, &size);
  if (st == ERROR_SUCCESS) {
    value.assign(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    st = ::RegGetValueW(key.get(), nullptr, L"MachineGuid", RRF_RT_REG_SZ, nullptr, value.data(),
                        &size);
    value.resize(size / sizeof(wchar_t));
  }
  if (st != ERROR_SUCCESS) return win::codeError(static_cast<DWORD>(st));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return {win::narrow(value), Error()};
}

Result<std::string> roamingAppDataDir() {
  PWSTR path = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path);
  std::string out;
  if (SUCCEEDED(hr)) out = win::narrow(path);
  ::CoTaskMemFree(path);
  if (FAILED(hr)) return win::codeError(static_cast<unsigned long>(hr));
  return {std::move(out), Error()};
}

}  // namespace bv
