// The identity of a Windows installation is the MachineGuid value of the
// Cryptography key, read in the 64-bit registry view whatever the process's
// own bitness; the roaming folder is the known folder RoamingAppData.
#include <windows.h>
// windows.h first
#include <knownfolders.h>
#include <shlobj.h>

#include <mutex>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/wintext.h"
#include "config/machine_id.h"

namespace bv {

namespace {

std::mutex gSourceMu;
std::string gSourcePath;  // set by tests only

Result<std::string> readMachineGuid() {
  HKEY key = nullptr;
  LSTATUS st = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                               KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
  if (st != ERROR_SUCCESS) return {{}, win::codeError(static_cast<DWORD>(st))};
  std::wstring value;
  DWORD size = 0;
  st = ::RegGetValueW(key, nullptr, L"MachineGuid", RRF_RT_REG_SZ, nullptr, nullptr, &size);
  if (st == ERROR_SUCCESS) {
    value.assign(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    st = ::RegGetValueW(key, nullptr, L"MachineGuid", RRF_RT_REG_SZ, nullptr, value.data(), &size);
    value.resize(size / sizeof(wchar_t));
  }
  ::RegCloseKey(key);
  if (st != ERROR_SUCCESS) return {{}, win::codeError(static_cast<DWORD>(st))};
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return {win::narrow(value), Error()};
}

Result<std::string> readMachineIdSource() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(gSourceMu);
    path = gSourcePath;
  }
  if (!path.empty()) return fs::readFile(path);
  return readMachineGuid();
}

}  // namespace

// Data protection stays the system's own: only the identifier follows the
// file.
void setMachineIdPathForTesting(std::string path) {
  std::lock_guard<std::mutex> lock(gSourceMu);
  gSourcePath = std::move(path);
}

Result<std::string> currentMachineID() {
  auto [raw, err] = readMachineIdSource();
  if (err) return {{}, err};
  std::string id = asciiLower(trimSpace(raw));
  if (id.empty()) {
    return {{},
            Error::make("Windows machine identity is empty; saved PC identity was not replaced")};
  }
  return {sha256Hex(id), Error()};
}

Result<std::string> roamingAppDataDir() {
  PWSTR path = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path);
  std::string out;
  if (SUCCEEDED(hr)) out = win::narrow(path);
  ::CoTaskMemFree(path);
  if (FAILED(hr)) return {{}, win::codeError(static_cast<unsigned long>(hr))};
  return {std::move(out), Error()};
}

}  // namespace bv
