/*
 * Builds a command line that the started program splits back into the same parts, passing the
 * program name and each argument through quoteArgument.
 */
#include "base/wincmdline.h"

namespace bv::win {

std::wstring quoteArgument(const std::wstring& arg) {
  // An empty argument is quoted too, or it would vanish in the split.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');  // they precede the closing quote
      break;
    }
    if (arg[i] == L'"') {
      // Doubles the run and adds one to escape the quote itself: one backslash before a quote
      // becomes three.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out += arg[i];
  }
  out += L'"';
  return out;
}

std::wstring commandLine(const std::wstring& program, const std::vector<std::wstring>& args) {
  std::wstring line = quoteArgument(program);
  for (const auto& arg : args) line += L" " + quoteArgument(arg);
  return line;
}

}  // namespace bv::win
