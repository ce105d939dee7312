// Windows command lines: a program receives one text and splits it into
// arguments itself (CommandLineToArgvW and the C runtime agree on the
// rules). Only _windows.cpp files use this header.
#pragma once

#include <string>
#include <vector>

namespace bv::win {

// One argument quoted so that the program's split gives it back unchanged:
// as it is when it needs no quotes, otherwise in double quotes with the
// backslashes before a quote (and before the closing quote) doubled.
std::wstring quoteArgument(const std::wstring& arg);

// The command line of `program` started with `args`: every part quoted and
// separated by one space.
std::wstring commandLine(const std::wstring& program, const std::vector<std::wstring>& args);

}  // namespace bv::win
