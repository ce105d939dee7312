// The Windows side of the browser opener: the shell call it makes, which a
// test replaces with a recording stand-in so that no browser opens.
#pragma once

#include <windows.h>

namespace bv {

// ShellExecuteW's signature.
using ShellExecuteFunc = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);

// Makes openBrowser call `call` in place of ShellExecuteW; nullptr puts
// ShellExecuteW back.
void setShellExecuteForTesting(ShellExecuteFunc call);

}  // namespace bv
