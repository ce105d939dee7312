// The websocket client over the WinHTTP websocket.
#include "remote/websocket.h"

#include <future>
#include <memory>
#include <thread>
// WinHTTP after the seam's header.
#include "base/url.h"
#include "base/wintext.h"
#include "remote/winhttp_support.h"

namespace bv {

namespace {

class WinHttpConn : public WebSocketConn {
 public:
  explicit WinHttpConn(size_t limit) : limit_(limit) {}
  ~WinHttpConn() override { close(); }

  Error dial(const Context& ctx, const DialerSettings& settings, const Url& u,
             const HeaderList& header);
  Result<std::string> read() override;
  Error write(std::string_view text, Duration timeout) override;
  Error writeClose(uint16_t code, Duration allowed) override;
  void close() override {
    socket_.close();
    request_.close();
    connection_.close();
    session_.close();
  }

 private:
  size_t limit_;
  winhttp::Handle session_, connection_, request_, socket_;
};

Error WinHttpConn::dial(const Context& ctx, const DialerSettings& settings, const Url& u,
                        const HeaderList& header) {
  auto [t, targetErr] = winhttp::target(u);
  if (targetErr) return targetErr;
  // A direct connection: no proxy.
  session_.reset(::WinHttpOpen(L"bellvane-pc", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session_.get()) return Error::make("websocket: " + winhttp::errorText(::GetLastError()));
  int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(settings.handshakeTimeout).count());
  ::WinHttpSetTimeouts(session_.get(), ms, ms, ms, ms);
  connection_.reset(::WinHttpConnect(session_.get(), t.host.c_str(), t.port, 0));
  if (!connection_.get()) {
    return Error::make("websocket: " + winhttp::errorText(::GetLastError()));
  }
  request_.reset(::WinHttpOpenRequest(connection_.get(), L"GET", t.object.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      WINHTTP_FLAG_SECURE));
  if (!request_.get()) return Error::make("websocket: " + winhttp::errorText(::GetLastError()));
  ::WinHttpSetOption(request_.get(), WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0);
  if (Error err = winhttp::acceptRootsOf(request_.get(), settings.rootsPem)) return err;

  std::string lines;
  for (const auto& [name, value] : header) lines += name + ": " + value + "\r\n";
  std::wstring headers = win::widen(lines);

  uint64_t hook = ctx.onDone([this] { request_.close(); });
  BOOL sent = ::WinHttpSendRequest(request_.get(), headers.c_str(), static_cast<DWORD>(-1L),
                                   WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
              ::WinHttpReceiveResponse(request_.get(), nullptr);
  DWORD code = sent ? 0 : ::GetLastError();
  ctx.removeOnDone(hook);
  if (ctx.done()) return ctx.err();
  if (!sent) return Error::make("websocket: " + winhttp::errorText(code));
  if (Error err = winhttp::checkServer(request_.get(), settings.rootsPem, t.hostName)) return err;

  DWORD status = 0, size = sizeof status;
  ::WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  if (status != 101) return Error::make("websocket: bad handshake");
  HINTERNET ws = ::WinHttpWebSocketCompleteUpgrade(request_.get(), 0);
  if (!ws) return Error::make("websocket: " + winhttp::errorText(::GetLastError()));
  socket_.reset(ws);
  request_.close();
  // No read time-out on the open websocket.
  DWORD never = 0;
  ::WinHttpSetOption(ws, WINHTTP_OPTION_RECEIVE_TIMEOUT, &never, sizeof never);
  return Error();
}

Result<std::string> WinHttpConn::read() {
  std::string msg;
  std::string buf(1 << 16, '\0');
  for (;;) {
    // One byte more than the limit shows a message that is too long.
    DWORD want = static_cast<DWORD>(std::min(buf.size(), limit_ + 1 - msg.size()));
    DWORD got = 0;
    WINHTTP_WEB_SOCKET_BUFFER_TYPE type;
    DWORD err = ::WinHttpWebSocketReceive(socket_.get(), buf.data(), want, &got, &type);
    if (err != NO_ERROR) return {{}, Error::make("websocket: " + winhttp::errorText(err))};
    if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
      USHORT code = 0;
      DWORD reasonLen = 0;
      char reason[128];
      ::WinHttpWebSocketQueryCloseStatus(socket_.get(), &code, reason, sizeof reason, &reasonLen);
      return {{}, Error::make("websocket: close " + std::to_string(code))};
    }
    msg.append(buf.data(), got);
    if (msg.size() > limit_) {
      ::WinHttpWebSocketShutdown(socket_.get(), 1009, nullptr, 0);
      return {{}, Error::make("websocket: read limit exceeded")};
    }
    if (type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE ||
        type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE) {
      return {std::move(msg), Error()};
    }
  }
}

Error WinHttpConn::write(std::string_view text, Duration timeout) {
  DWORD ms =
      static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  ::WinHttpSetOption(socket_.get(), WINHTTP_OPTION_SEND_TIMEOUT, &ms, sizeof ms);
  DWORD err =
      ::WinHttpWebSocketSend(socket_.get(), WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                             const_cast<char*>(text.data()), static_cast<DWORD>(text.size()));
  if (err != NO_ERROR) return Error::make("websocket: write: " + winhttp::errorText(err));
  return Error();
}

Error WinHttpConn::writeClose(uint16_t code, Duration allowed) {
  // The close handshake runs on a thread of its own so that the wait for the
  // server's answer is bounded by `allowed`; closing the connection after
  // that ends it in any case.
  HINTERNET ws = socket_.get();
  if (!ws) return Error::make("websocket: close: connection closed");
  auto result = std::make_shared<std::promise<DWORD>>();
  auto done = result->get_future();
  std::thread([ws, code, result] {
    result->set_value(::WinHttpWebSocketClose(ws, code, nullptr, 0));
  }).detach();
  if (done.wait_for(allowed) != std::future_status::ready) return Error();
  DWORD err = done.get();
  if (err != NO_ERROR) return Error::make("websocket: close: " + winhttp::errorText(err));
  return Error();
}

}  // namespace

Result<std::unique_ptr<WebSocketConn>> dialWebSocket(const Context& ctx,
                                                     const DialerSettings& settings,
                                                     const std::string& url,
                                                     const HeaderList& header, size_t readLimit) {
  auto [u, err] = parseUrl(url);
  if (err) return {nullptr, err};
  if (u.scheme != "wss" || u.host.empty()) {
    return {nullptr, Error::make("websocket: bad scheme or host in " + url)};
  }
  auto conn = std::make_unique<WinHttpConn>(readLimit);
  if (Error e = conn->dial(ctx, settings, u, header)) return {nullptr, e};
  return {std::move(conn), Error()};
}

}  // namespace bv
