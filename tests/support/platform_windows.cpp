#include <windows.h>

#include "base/fs.h"
#include "base/wintext.h"
#include "support/platform.h"

namespace bvtest {

bool underWine() {
  // Wine's ntdll exports its version; Windows' does not.
  static const bool wine = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

std::string makeSymlink(const std::string& target, const std::string& link) {
  std::wstring wt = bv::win::widen(target);
  for (auto& c : wt) {
    if (c == L'/') c = L'\\';
  }
  if (!::CreateSymbolicLinkW(bv::win::widen(link).c_str(), wt.c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return bv::win::errorText(::GetLastError());
  }
  // Wine reports success without making a link.
  if (!bv::fs::lexists(link).value) return "the system did not create the link";
  return "";
}

std::string uninspectablePath(const std::string& dir) {
  return bv::fs::joinPath(dir, "bad<name");
}

}  // namespace bvtest
