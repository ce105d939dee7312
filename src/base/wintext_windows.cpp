#include <windows.h>

#include "base/wintext.h"

namespace bv::win {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return std::string();
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr,
                                0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

namespace {

std::wstring formatMessage(DWORD code, DWORD lang) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, lang, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text;
  if (n > 0 && buf != nullptr) text.assign(buf, n);
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  return text;
}

}  // namespace

std::string errorText(unsigned long code) {
  std::wstring text = formatMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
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
    return Error::withCauses(std::move(msg), {errNotExist()});
  }
  return Error::make(std::move(msg));
}

}  // namespace bv::win
