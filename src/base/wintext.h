// Text and error helpers for the Windows layer: UTF-8 inside the program,
// UTF-16 only at Windows API calls. Only _windows.cpp files use this header.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace bv::win {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// The same without loss: an error for invalid UTF-8, or for UTF-16 with a
// lone surrogate (a file name may have one), instead of a replacement.
Result<std::wstring> widenExact(std::string_view utf8);
Result<std::string> narrowExact(std::wstring_view utf16);

// The system's text for a Windows error code (as GetLastError returns it),
// in English where the system has it, without the trailing line break.
std::string errorText(unsigned long code);
// An error whose text is the system's text for the code.
Error codeError(unsigned long code);
// "op: <system text>", wrapping errNotExist() for a missing file or folder.
Error lastError(std::string_view op, unsigned long code);

}  // namespace bv::win
