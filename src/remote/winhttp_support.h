// Helpers shared by the WinHTTP clients (HTTPS and websocket). Only
// _windows.cpp files include this header.
#pragma once

#include <windows.h>
// windows.h first
#include <winhttp.h>

#include <mutex>
#include <string>

#include "base/error.h"
#include "base/owner.h"
#include "base/url.h"

namespace bv::winhttp {

// The text of a WinHTTP (or system) error code.
std::string errorText(DWORD code);

struct InternetTraits {
  using Value = HINTERNET;
  static HINTERNET empty() noexcept { return nullptr; }
  static bool valid(HINTERNET h) noexcept { return h != nullptr; }
  static bool close(HINTERNET h) noexcept { return ::WinHttpCloseHandle(h) != 0; }
};

// The owner of a WinHTTP handle (base/owner.h) that may also be closed from
// another thread: closing a request handle makes a call that waits on it
// return at once.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HINTERNET h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void reset(HINTERNET h);
  HINTERNET get() const { return h_.get(); }
  void close();

 private:
  std::mutex mu_;
  Owner<InternetTraits> h_;
};

// The parts of an https:// or wss:// URL that WinHTTP wants.
struct Target {
  std::wstring host;
  INTERNET_PORT port = 443;
  std::wstring object;  // path and query
  std::string hostName;
};
Result<Target> target(const Url& u);

// Trust in PEM roots instead of the system store (tests hand in a test CA;
// the product always uses the system store, where WinHTTP itself refuses an
// untrusted server before anything is sent). WinHTTP is told to accept an
// unknown CA, and the caller checks the server's certificate against the
// roots as soon as the TLS connection stands: the websocket before its
// request goes out (in WinHTTP's WINHTTP_CALLBACK_STATUS_SENDING_REQUEST),
// the HTTPS client before it sends a body.
Error acceptRootsOf(HINTERNET request, const std::string& rootsPem);
// The server certificate of a request handle against the PEM roots and the
// host name; no error when rootsPem is empty.
Error checkServer(HINTERNET request, const std::string& rootsPem, const std::string& host);

}  // namespace bv::winhttp
