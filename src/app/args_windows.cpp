// The command line comes from the process's UTF-16 command line, not from
// argv (which the C runtime has already squeezed into the ANSI code page).
#include <windows.h>
// windows.h first
#include <shellapi.h>

#include "app/args.h"
#include "base/winhandle.h"
#include "base/wintext.h"

namespace bv {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int n = 0;
  win::LocalMemory owned(::CommandLineToArgvW(::GetCommandLineW(), &n));
  if (!owned) return std::vector<std::string>(argv + 1, argv + argc);
  auto* wargv = static_cast<wchar_t**>(owned.get());
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) args.push_back(win::narrow(wargv[i]));
  return args;
}

}  // namespace bv
