/*
 * Converts text between UTF-8 and UTF-16 and turns Windows error codes into messages and errors.
 * Each conversion calls the API twice, first for the length and then to fill a string of that
 * size. widen and narrow replace what is invalid, while the exact forms check the input first and
 * return an error. The error helpers build on each other: formatMessage asks the system, errorText
 * picks the language and narrows the text, and codeError and lastError wrap it.
 */
#include <windows.h>

#include <climits>

#include "base/strings.h"
#include "base/winhandle.h"
#include "base/wintext.h"

namespace bv::win {

std::wstring widen(std::string_view utf8) {
  // The API takes the length as an int, so a longer text would be cut by the cast; it gives an
  // empty result instead. An empty text also stops here, as the API fails on a length of 0.
  if (utf8.empty() || utf8.size() > static_cast<size_t>(INT_MAX)) return std::wstring();
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  // The length was passed explicitly, so n counts no terminating null and the string has exactly
  // the converted text.
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > static_cast<size_t>(INT_MAX)) return std::string();
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr,
                                0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

namespace {

bool validUtf16(std::wstring_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    wchar_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate is valid only with a low one right after it: D83D DE00 passes, D83D at
      // the end or before a letter fails.
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
      // Steps over the low half, which the next round would otherwise take for a lone one.
      i++;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<std::wstring> widenExact(std::string_view utf8) {
  // Empty text is valid, but the API would return 0 for it, which is read below as invalid input.
  if (utf8.empty()) return std::wstring();
  if (utf8.size() > static_cast<size_t>(INT_MAX)) return Error::make("text too long to convert");
  // Checked here rather than left to the conversion flags, which not every
  // implementation of the API honours.
  if (!isValidUtf8(utf8)) return Error::make("not valid UTF-8");
  int len = static_cast<int>(utf8.size());
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), len, nullptr, 0);
  if (n <= 0) return Error::make("not valid UTF-8");
  std::wstring out(static_cast<size_t>(n), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), len, out.data(), n) != n) {
    return Error::make("not valid UTF-8");
  }
  return {std::move(out), Error()};
}

Result<std::string> narrowExact(std::wstring_view utf16) {
  if (utf16.empty()) return std::string();
  if (utf16.size() > static_cast<size_t>(INT_MAX)) return Error::make("text too long to convert");
  // Tells a lone surrogate apart before the API is called, so the result does not rest on the flag
  // below alone.
  if (!validUtf16(utf16)) return Error::make("not valid UTF-16 (a lone surrogate)");
  int len = static_cast<int>(utf16.size());
  int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), len, nullptr, 0,
                                nullptr, nullptr);
  if (n <= 0) return Error::make("not valid UTF-16 (a lone surrogate)");
  std::string out(static_cast<size_t>(n), '\0');
  if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), len, out.data(), n,
                            nullptr, nullptr) != n) {
    return Error::make("not valid UTF-16 (a lone surrogate)");
  }
  return {std::move(out), Error()};
}

namespace {

std::wstring formatMessage(DWORD code, DWORD lang) {
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the pointer
  // argument; the owner frees it on return. IGNORE_INSERTS leaves placeholders such as %1 as they
  // are, since no arguments are passed for them.
  LocalMemory buf;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, lang, reinterpret_cast<wchar_t*>(buf.receive()), 0, nullptr);
  std::wstring text;
  if (n > 0 && buf) text.assign(static_cast<const wchar_t*>(buf.get()), n);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  return text;
}

}  // namespace

std::string errorText(unsigned long code) {
  std::wstring text = formatMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  // Language 0 lets the system choose, for when it has no US English text. If that fails too, the
  // number itself is reported.
  if (text.empty()) text = formatMessage(code, 0);
  if (text.empty()) return "Windows error " + std::to_string(code);
  return narrow(text);
}

Error codeError(unsigned long code) {
  return Error::make(errorText(code));
}

Error lastError(std::string_view op, unsigned long code) {
  std::string msg(op);
  msg += ": ";
  msg += errorText(code);
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    // Both codes carry the same cause, so callers can test for a missing file with is(err,
    // errNotExist()) and need not know the Windows codes.
    return Error::withCauses(std::move(msg), {errNotExist()});
  }
  return Error::make(std::move(msg));
}

}  // namespace bv::win
