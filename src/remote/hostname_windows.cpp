/*
 * Sizes a buffer with one call, fills it with a second, and returns the name narrowed.
 */
#include <windows.h>

#include "base/wintext.h"
#include "remote/hostname.h"

namespace bv {

Result<std::string> hostName() {
  DWORD n = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  std::wstring buf(n + 1, L'\0');
  n = static_cast<DWORD>(buf.size());
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n)) {
    return win::lastError("GetComputerNameEx", ::GetLastError());
  }
  // On success n leaves out the terminator, unlike the sizing call.
  buf.resize(n);
  return {win::narrow(buf), Error()};
}

}  // namespace bv
