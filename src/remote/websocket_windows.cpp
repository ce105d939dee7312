// The websocket client over the WinHTTP websocket.
#include "remote/websocket.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
// WinHTTP after the seam's header.
#include "base/guard.h"
#include "base/log.h"
#include "base/url.h"
#include "base/wintext.h"
#include "remote/winhttp_support.h"

namespace bv {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

SteadyTime deadlineAfter(Duration d) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// Deadlines of one connection. WinHTTP's synchronous calls have no deadline
// of their own that holds for a whole message, so a thread of the
// connection closes the connection when an armed deadline passes; closing
// the handles makes a call that waits on them return.
class Watchdog {
 public:
  explicit Watchdog(std::function<void()> expire) : expire_(std::move(expire)) {}
  ~Watchdog() { stop(); }

  void start() {
    thread_ = startThread("websocket watchdog", [this] { run(); });
  }
  void stop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stopped_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
  // Slot 0: the message being written; slot 1: the close handshake.
  void arm(int slot, SteadyTime until) {
    std::lock_guard<std::mutex> g(mu_);
    due_[slot] = until;
    cv_.notify_all();
  }
  void disarm(int slot) {
    std::lock_guard<std::mutex> g(mu_);
    due_[slot].reset();
    cv_.notify_all();
  }
  // Whether a deadline has closed the connection.
  bool expired() const {
    std::lock_guard<std::mutex> g(mu_);
    return expired_;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stopped_) {
      std::optional<SteadyTime> next;
      for (const auto& d : due_) {
        if (d && (!next || *d < *next)) next = d;
      }
      if (!next) {
        cv_.wait(lk);
        continue;
      }
      if (std::chrono::steady_clock::now() < *next) {
        cv_.wait_until(lk, *next);
        continue;
      }
      expired_ = true;
      due_[0].reset();
      due_[1].reset();
      lk.unlock();
      // What escapes closing the connection is logged; the watchdog goes on
      // (the next deadline may come after a new arm) until it is stopped.
      if (Error err = runGuarded("websocket deadline", expire_)) logLine(err.message());
      lk.lock();
    }
  }

  std::function<void()> expire_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<SteadyTime> due_[2];
  bool stopped_ = false;
  bool expired_ = false;
  std::thread thread_;
};

// The handles of one connection. The opening's thread shares them: it may
// outlive a dial that gave up on it.
struct Handles {
  winhttp::Handle session, connection, request, socket;
  void close() {
    socket.close();
    request.close();
    connection.close();
    session.close();
  }
};

// The opening, from the session to the websocket handle, on a thread of its
// own: a synchronous WinHTTP call is ended by closing its handle on Windows,
// but not everywhere WinHTTP runs (Wine lets it wait for the network until
// its own time-outs). The dialling thread waits for the first of the
// opening, its deadline and its context, and leaves an opening it gives up
// on to end on its own.
struct Opening {
  std::shared_ptr<Handles> h;
  winhttp::Target t;
  std::wstring headers;
  std::string rootsPem;
  int timeoutMs = 0;  // WinHTTP's own time-out of each step

  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool abandoned = false;
  Error result;

  // With roots of its own: the check of the server's certificate, made
  // before the request goes out (onSendingRequest). Under mu.
  bool serverChecked = false;
  Error serverCheck;

  Error run();
};

// Called by WinHTTP once the TLS connection stands and just before the
// request goes out: the first moment the server's certificate can be seen,
// and the last before the request's header (the Authorization among them)
// leaves. A server that the roots do not vouch for is not to get it: the
// request is closed here, which ends it before it is sent on Windows (Wine's
// WinHTTP has built the request by then and sends it all the same). C calls
// it: nothing may unwind through it.
void CALLBACK onSendingRequest(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || context == 0) return;
  auto* op = reinterpret_cast<Opening*>(context);
  {
    std::lock_guard<std::mutex> g(op->mu);
    if (op->serverChecked) return;
  }
  Error checked;
  if (Error escaped = runGuarded("checking the server", [&] {
        checked = winhttp::checkServer(request, op->rootsPem, op->t.hostName);
      })) {
    checked = escaped;
  }
  {
    std::lock_guard<std::mutex> g(op->mu);
    op->serverChecked = true;
    op->serverCheck = checked;
  }
  if (checked) op->h->request.close();
}

Error Opening::run() {
  auto failLast = [] { return Error::make("websocket: " + winhttp::errorText(::GetLastError())); };
  // A direct connection: no proxy.
  h->session.reset(::WinHttpOpen(L"bellvane-pc", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!h->session.get()) return failLast();
  ::WinHttpSetTimeouts(h->session.get(), timeoutMs, timeoutMs, timeoutMs, timeoutMs);
  h->connection.reset(::WinHttpConnect(h->session.get(), t.host.c_str(), t.port, 0));
  if (!h->connection.get()) return failLast();
  h->request.reset(::WinHttpOpenRequest(h->connection.get(), L"GET", t.object.c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        WINHTTP_FLAG_SECURE));
  if (!h->request.get()) return failLast();
  ::WinHttpSetOption(h->request.get(), WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0);
  if (Error err = winhttp::acceptRootsOf(h->request.get(), rootsPem)) return err;
  if (!rootsPem.empty() && ::WinHttpSetStatusCallback(h->request.get(), onSendingRequest,
                                                      WINHTTP_CALLBACK_FLAG_SEND_REQUEST,
                                                      0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return failLast();
  }
  {
    std::lock_guard<std::mutex> g(mu);
    if (abandoned) return Error::make("websocket: abandoned");
  }
  BOOL sent =
      ::WinHttpSendRequest(h->request.get(), headers.c_str(), static_cast<DWORD>(-1L),
                           WINHTTP_NO_REQUEST_DATA, 0, 0, reinterpret_cast<DWORD_PTR>(this));
  DWORD sendErr = sent ? 0 : ::GetLastError();
  // With roots of its own the server's certificate must have passed before
  // the request went out; an opening that got that far without the check
  // goes no further.
  {
    std::lock_guard<std::mutex> g(mu);
    if (serverCheck) return serverCheck;
    if (!rootsPem.empty() && sent && !serverChecked) {
      return Error::make("websocket: tls: the server's certificate was not checked");
    }
  }
  if (!sent) return Error::make("websocket: " + winhttp::errorText(sendErr));
  if (!::WinHttpReceiveResponse(h->request.get(), nullptr)) return failLast();
  DWORD status = 0, size = sizeof status;
  ::WinHttpQueryHeaders(h->request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  if (status != 101) return Error::make("websocket: bad handshake");
  HINTERNET ws = ::WinHttpWebSocketCompleteUpgrade(h->request.get(), 0);
  if (!ws) return failLast();
  h->socket.reset(ws);
  h->request.close();
  return Error();
}

class WinHttpConn : public WebSocketConn {
 public:
  explicit WinHttpConn(size_t limit) : limit_(limit), watchdog_([this] { closeHandles(); }) {}
  ~WinHttpConn() override {
    watchdog_.stop();
    closeHandles();
  }

  Error dial(const Context& ctx, const DialerSettings& settings, const Url& u,
             const HeaderList& header);
  Result<std::string> read() override;
  Error write(std::string_view text, Duration timeout) override;
  Error writeClose(uint16_t code, Duration allowed) override;
  void close() override { closeHandles(); }

 private:
  void closeHandles() {
    h_->close();
    peerClosed_ = true;
  }
  HINTERNET socket() const { return h_->socket.get(); }
  // Sends the close frame (once), waiting at most until `until` for a
  // message being written.
  Error sendClose(uint16_t code, SteadyTime until);
  // Reads and drops messages until the server's close frame.
  void drainUntilClosed(SteadyTime until);

  size_t limit_;
  std::shared_ptr<Handles> h_ = std::make_shared<Handles>();
  // One send at a time: messages and the close frame.
  std::timed_mutex sendMu_;
  bool closeSent_ = false;  // under sendMu_
  // One receive at a time: a read, or the wait for the server's close frame.
  std::timed_mutex recvMu_;
  // The server's close frame came, or the connection is closed.
  std::atomic<bool> peerClosed_{false};
  Watchdog watchdog_;
};

Error WinHttpConn::dial(const Context& ctx, const DialerSettings& settings, const Url& u,
                        const HeaderList& header) {
  // One deadline for the whole opening, however its time falls between the
  // name lookup, the connection, TLS and the upgrade. WinHTTP's own
  // time-outs only bound each step of an opening that was given up on, and
  // a send that waits for the network later (WinHTTP takes no time-outs on
  // a websocket handle).
  Clock& clock = *settings.clock;
  TimePoint deadline = clock.now() + settings.handshakeTimeout;
  auto [t, targetErr] = winhttp::target(u);
  if (targetErr) return targetErr;
  std::string lines;
  for (const auto& [name, value] : header) lines += name + ": " + value + "\r\n";

  auto op = std::make_shared<Opening>();
  op->h = h_;
  op->t = t;
  op->headers = win::widen(lines);
  op->rootsPem = settings.rootsPem;
  op->timeoutMs = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(settings.handshakeTimeout).count());
  // The dial waits for `finished` unless it gives up: what escapes the
  // opening is its error.
  startThread("websocket opening", [op] {
    Error result;
    if (Error escaped = runGuarded("websocket opening", [&] { result = op->run(); })) {
      result = wrap("websocket", escaped);
    }
    std::lock_guard<std::mutex> g(op->mu);
    op->result = result;
    op->finished = true;
    op->cv.notify_all();
  }).detach();

  std::unique_lock<std::mutex> lk(op->mu);
  WaitResult w = waitFor(
      ctx, lk, op->cv, deadline, [&] { return op->finished; }, clock);
  if (w != WaitResult::kEvent) {
    op->abandoned = true;
    lk.unlock();
    // Ends the opening's call where closing a handle does that; the handles
    // close for good with the connection.
    h_->request.close();
    if (w == WaitResult::kCancelled) return ctx.err();
    return Error::make("websocket: handshake timed out");
  }
  if (op->result) return ctx.done() ? ctx.err() : op->result;
  lk.unlock();
  // Reads wait for the server as long as it takes. Writes and the close
  // handshake have the watchdog; a send that waits for the network also
  // ends at the connection's own send time-out, the opening's.
  watchdog_.start();
  return Error();
}

Result<std::string> WinHttpConn::read() {
  std::lock_guard<std::timed_mutex> recv(recvMu_);
  std::string msg;
  std::string buf(1 << 16, '\0');
  for (;;) {
    // One byte more than the limit shows a message that is too long.
    DWORD want = static_cast<DWORD>(std::min(buf.size(), limit_ + 1 - msg.size()));
    DWORD got = 0;
    WINHTTP_WEB_SOCKET_BUFFER_TYPE type;
    DWORD err = ::WinHttpWebSocketReceive(socket(), buf.data(), want, &got, &type);
    if (err != NO_ERROR) return Error::make("websocket: " + winhttp::errorText(err));
    if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
      USHORT code = 0;
      DWORD reasonLen = 0;
      char reason[128];
      ::WinHttpWebSocketQueryCloseStatus(socket(), &code, reason, sizeof reason, &reasonLen);
      peerClosed_ = true;
      // The close handshake: the server's frame is answered with its code
      // (a frame without one with normal closure), allowing a second for a
      // message being written.
      USHORT reply = code == WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS || code == 0
                         ? static_cast<USHORT>(WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS)
                         : code;
      if (!sendClose(reply, deadlineAfter(std::chrono::seconds(1)))) watchdog_.disarm(1);
      return Error::make("websocket: close " + std::to_string(code));
    }
    msg.append(buf.data(), got);
    if (msg.size() > limit_) {
      // The close handshake, as for any close: the rest of the message is
      // read and dropped until the server answers, at most for a second.
      SteadyTime until = deadlineAfter(std::chrono::seconds(1));
      if (!sendClose(1009, until)) drainUntilClosed(until);
      return Error::make("websocket: read limit exceeded");
    }
    if (type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE ||
        type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE) {
      return {std::move(msg), Error()};
    }
  }
}

Error WinHttpConn::write(std::string_view text, Duration timeout) {
  SteadyTime until = deadlineAfter(timeout);
  std::unique_lock<std::timed_mutex> send(sendMu_, std::defer_lock);
  if (!send.try_lock_until(until)) return Error::make("websocket: write: i/o timeout");
  if (closeSent_) return Error::make("websocket: write: close sent");
  watchdog_.arm(0, until);
  DWORD err =
      ::WinHttpWebSocketSend(socket(), WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                             const_cast<char*>(text.data()), static_cast<DWORD>(text.size()));
  watchdog_.disarm(0);
  if (watchdog_.expired()) return Error::make("websocket: write: i/o timeout");
  if (err != NO_ERROR) return Error::make("websocket: write: " + winhttp::errorText(err));
  return Error();
}

Error WinHttpConn::sendClose(uint16_t code, SteadyTime until) {
  std::unique_lock<std::timed_mutex> send(sendMu_, std::defer_lock);
  if (!send.try_lock_until(until)) return Error::make("websocket: close: i/o timeout");
  if (closeSent_) return Error();
  closeSent_ = true;
  watchdog_.arm(1, until);
  DWORD err = ::WinHttpWebSocketShutdown(socket(), code, nullptr, 0);
  if (err != NO_ERROR) {
    watchdog_.disarm(1);
    return Error::make("websocket: close: " + winhttp::errorText(err));
  }
  return Error();
}

void WinHttpConn::drainUntilClosed(SteadyTime until) {
  std::string buf(1 << 16, '\0');
  while (std::chrono::steady_clock::now() < until) {
    DWORD got = 0;
    WINHTTP_WEB_SOCKET_BUFFER_TYPE type;
    DWORD err = ::WinHttpWebSocketReceive(socket(), buf.data(), static_cast<DWORD>(buf.size()),
                                          &got, &type);
    if (err != NO_ERROR) break;
    if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
      peerClosed_ = true;
      break;
    }
  }
  watchdog_.disarm(1);
}

Error WinHttpConn::writeClose(uint16_t code, Duration allowed) {
  SteadyTime until = deadlineAfter(allowed);
  if (!socket()) return Error::make("websocket: close: connection closed");
  if (Error err = sendClose(code, until)) return err;
  // The server answers with its own close frame. A read in progress gets
  // it; otherwise it is read here. Two receives never overlap.
  std::unique_lock<std::timed_mutex> recv(recvMu_, std::defer_lock);
  if (recv.try_lock_until(until) && !peerClosed_) drainUntilClosed(until);
  watchdog_.disarm(1);
  return Error();
}

}  // namespace

Result<std::unique_ptr<WebSocketConn>> dialWebSocket(const Context& ctx,
                                                     const DialerSettings& settings,
                                                     const std::string& url,
                                                     const HeaderList& header, size_t readLimit) {
  auto [u, err] = websocketUrl(url);
  if (err) return err;
  auto conn = std::make_unique<WinHttpConn>(readLimit);
  if (Error e = conn->dial(ctx, settings, u, header)) return e;
  return {std::move(conn), Error()};
}

}  // namespace bv
