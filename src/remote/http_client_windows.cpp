// The HTTPS client over WinHTTP.
#include "remote/http_client.h"

#include <algorithm>
#include <condition_variable>
#include <cwchar>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
// WinHTTP after the seam's header.
#include "base/guard.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/wintext.h"
#include "remote/winhttp_support.h"

namespace bv {

namespace {

std::string opName(std::string_view method) {
  std::string op = asciiLower(method);
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

std::string headerBlock(const http::Headers& header) {
  std::string out;
  for (const auto& [name, value] : header.all()) out += name + ": " + value + "\r\n";
  return out;
}

// Every header of the answer, one "Name: value" per line.
void readHeaders(HINTERNET request, http::Headers& out) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  if (size == 0) return;
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return;
  }
  std::string text = win::narrow(std::wstring_view(raw.data(), size / sizeof(wchar_t)));
  size_t at = text.find("\r\n");  // skips the status line
  while (at != std::string::npos && at + 2 < text.size()) {
    size_t next = text.find("\r\n", at + 2);
    std::string line =
        text.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    if (size_t colon = line.find(':'); colon != std::string::npos) {
      out.set(line.substr(0, colon), trimSpace(line.substr(colon + 1)));
    }
    at = next;
  }
}

// One exchange, run on a thread of its own: a synchronous WinHTTP call is
// ended by closing its handle on Windows, but not everywhere WinHTTP runs
// (Wine lets it wait for the network), so the caller waits for the first of
// the exchange, its context and its time-out, and an exchange that outlives
// its caller ends on its own at WinHTTP's time-outs. The answer's header and
// each piece of its body are handed to the caller one at a time, and the
// caller runs the handlers on its own thread.
struct Exchange {
  HttpClient client;
  std::string method, url, prefix, body;
  http::Headers header;
  Url u;
  winhttp::Target t;
  winhttp::Handle session, connection, request;

  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  Result<int> result;

  // The handover (under mu): what waits for the caller, and whether the
  // caller wants nothing more (it has gone, or a handler ended the exchange).
  enum Pending { kNone, kHead, kPiece } pending = kNone;
  int status = 0;
  http::Headers answerHeader;
  std::string piece;
  bool abandoned = false;

  // The redirects WinHTTP has followed, and the URL they led to (the
  // exchange's thread only).
  int redirects = 0;
  std::string at;

  Result<int> run();
  // Waits until the caller has taken what is pending; false when it wants
  // nothing more.
  bool handOver(Pending what);
};

bool Exchange::handOver(Pending what) {
  std::unique_lock<std::mutex> lk(mu);
  if (abandoned) return false;
  pending = what;
  cv.notify_all();
  cv.wait(lk, [&] { return pending == kNone || abandoned; });
  return !abandoned;
}

// WinHTTP follows at most this many redirects (its default, set to be sure).
constexpr DWORD kMaxRedirects = 10;

// Called on the exchange's thread before WinHTTP follows a redirect. C
// calls it: nothing may unwind through it.
void CALLBACK onRedirect(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (status != WINHTTP_CALLBACK_STATUS_REDIRECT || context == 0 || info == nullptr) return;
  auto* ex = reinterpret_cast<Exchange*>(context);
  ex->redirects++;
  (void)runGuarded("following a redirect", [&] {
    const auto* text = static_cast<const wchar_t*>(info);
    ex->at = win::narrow(std::wstring_view(text, ::wcsnlen(text, length)));
  });
}

Result<int> Exchange::run() {
  auto fail = [&](const std::string& what) {
    return Result<int>{0, Error::make(prefix + ": " + what)};
  };
  auto failCode = [&](DWORD code) { return fail(winhttp::errorText(code)); };
  session.reset(::WinHttpOpen(L"bellvane-pc", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session.get()) return failCode(::GetLastError());
  if (client.timeout.count() > 0) {
    int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(client.timeout).count());
    ::WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);
  }
  connection.reset(::WinHttpConnect(session.get(), t.host.c_str(), t.port, 0));
  if (!connection.get()) return failCode(::GetLastError());
  std::wstring verb = win::widen(method);
  request.reset(::WinHttpOpenRequest(connection.get(), verb.c_str(), t.object.c_str(), nullptr,
                                     WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                     u.scheme == "https" ? WINHTTP_FLAG_SECURE : 0));
  if (!request.get()) return failCode(::GetLastError());
  // A redirect never leaves https: WinHTTP refuses one from https to http
  // and fails the exchange with ERROR_WINHTTP_REDIRECT_FAILED (or ends it
  // with the redirect as the answer). The redirects it follows are counted,
  // so that the failure can be told from one of too many redirects.
  DWORD policy = client.followRedirects ? WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP
                                        : WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  if (client.followRedirects) {
    DWORD most = kMaxRedirects;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &most,
                       sizeof most);
    ::WinHttpSetStatusCallback(request.get(), onRedirect, WINHTTP_CALLBACK_FLAG_REDIRECT, 0);
  }
  at = url;
  if (Error err = winhttp::acceptRootsOf(request.get(), client.rootsPem)) {
    return fail(err.message());
  }

  {
    std::lock_guard<std::mutex> g(mu);
    if (abandoned) return fail("cancelled");
  }
  // The body goes out only after the server's certificate has passed.
  std::wstring headers = win::widen(headerBlock(header));
  if (!::WinHttpSendRequest(request.get(),
                            headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0,
                            static_cast<DWORD>(body.size()), reinterpret_cast<DWORD_PTR>(this))) {
    return failCode(::GetLastError());
  }
  if (Error err = winhttp::checkServer(request.get(), client.rootsPem, t.hostName)) {
    return fail(err.message());
  }
  for (size_t sent = 0; sent < body.size();) {
    DWORD wrote = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(body.size() - sent, 1 << 20));
    if (!::WinHttpWriteData(request.get(), body.data() + sent, chunk, &wrote)) {
      return failCode(::GetLastError());
    }
    sent += wrote;
  }
  if (!::WinHttpReceiveResponse(request.get(), nullptr)) {
    DWORD code = ::GetLastError();
    // Below the redirect limit, a failed redirect from https is one away
    // from it (WinHTTP knows no scheme but http and https).
    if (code == ERROR_WINHTTP_REDIRECT_FAILED && client.followRedirects &&
        hasPrefix(asciiLower(at), "https:") && redirects < static_cast<int>(kMaxRedirects)) {
      return errorw(prefix + ": %w", errInsecureRedirect());
    }
    return failCode(code);
  }

  DWORD code = 0, size = sizeof code;
  if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
    return failCode(::GetLastError());
  }
  http::Headers answer;
  readHeaders(request.get(), answer);
  // A redirect away from https that WinHTTP gave as the answer.
  if (client.followRedirects) {
    if (Error refused = redirectAwayFromHttps(at, static_cast<int>(code), answer)) {
      return errorw(prefix + ": %w", refused);
    }
  }
  // A declared length the body must reach: WinHTTP may take the end of the
  // connection for the end of the body.
  std::optional<int64_t> declared;
  if (method != "HEAD" && answer.get("Transfer-Encoding").empty()) {
    declared = parseInt64(answer.get("Content-Length"));
  }
  {
    std::lock_guard<std::mutex> g(mu);
    status = static_cast<int>(code);
    answerHeader = std::move(answer);
  }
  if (!handOver(kHead)) return {static_cast<int>(code), Error()};
  int64_t got = 0;
  std::string buf(64 << 10, '\0');
  while (true) {
    // What has arrived, without waiting for a full buffer.
    DWORD ready = 0, n = 0;
    if (!::WinHttpQueryDataAvailable(request.get(), &ready)) return failCode(::GetLastError());
    if (ready == 0) break;
    DWORD want = static_cast<DWORD>(std::min<size_t>(ready, buf.size()));
    if (!::WinHttpReadData(request.get(), buf.data(), want, &n)) {
      return failCode(::GetLastError());
    }
    if (n == 0) break;
    got += n;
    {
      std::lock_guard<std::mutex> g(mu);
      piece.assign(buf.data(), n);
    }
    if (!handOver(kPiece)) return {static_cast<int>(code), Error()};
  }
  if (declared && got < *declared) return failCode(ERROR_WINHTTP_CONNECTION_ERROR);
  return {static_cast<int>(code), Error()};
}

}  // namespace

Result<int> httpStream(const Context& ctx, const HttpClient& client, std::string_view method,
                       const std::string& url, const http::Headers& header, std::string_view body,
                       const HttpStreamHandlers& handlers) {
  const std::string prefix = opName(method) + " " + quote(url);
  if (ctx.done()) return errorw(prefix + ": %w", ctx.err());
  auto [u, urlErr] = parseUrl(url);
  if (urlErr) return errorw(prefix + ": %w", urlErr);
  if (u.scheme != "https" && u.scheme != "http") {
    return Error::make(prefix + ": unsupported protocol scheme");
  }
  auto [t, targetErr] = winhttp::target(u);
  if (targetErr) return errorw(prefix + ": %w", targetErr);
  if (u.port().empty() && u.scheme == "http") t.port = INTERNET_DEFAULT_HTTP_PORT;

  auto ex = std::make_shared<Exchange>();
  ex->client = client;
  ex->method = std::string(method);
  ex->url = url;
  ex->prefix = prefix;
  ex->body = std::string(body);
  ex->header = header;
  ex->u = u;
  ex->t = t;
  // The caller waits for `finished` on every way out: what escapes the
  // exchange is its error.
  startThread("https exchange", [ex] {
    Result<int> r;
    if (Error escaped = runGuarded("https exchange", [&] { r = ex->run(); })) {
      r = errorw(ex->prefix + ": %w", escaped);
    }
    std::lock_guard<std::mutex> g(ex->mu);
    ex->result = std::move(r);
    ex->finished = true;
    ex->cv.notify_all();
  }).detach();

  // WinHTTP's time-outs bound each step; this one the whole exchange.
  std::optional<TimePoint> deadline;
  if (client.timeout.count() > 0) deadline = systemClock().now() + client.timeout;
  std::unique_lock<std::mutex> lk(ex->mu);
  // Leaves the exchange to end on its own; ends its call where closing a
  // handle does that.
  auto abandon = [&] {
    ex->abandoned = true;
    ex->cv.notify_all();
    lk.unlock();
    ex->request.close();
  };
  while (true) {
    WaitResult w = waitFor(ctx, lk, ex->cv, deadline,
                           [&] { return ex->finished || ex->pending != Exchange::kNone; });
    if (w == WaitResult::kCancelled) {
      abandon();
      return errorw(prefix + ": %w", ctx.err());
    }
    if (w == WaitResult::kTimeout) {
      abandon();
      return Error::make(prefix + ": " + winhttp::errorText(ERROR_WINHTTP_TIMEOUT));
    }
    if (ex->pending == Exchange::kNone) return std::move(ex->result);
    Exchange::Pending what = ex->pending;
    int status = ex->status;
    std::string piece = std::move(ex->piece);
    lk.unlock();
    Error answer;
    Error escaped = runGuarded("reading the answer", [&] {
      if (what == Exchange::kHead) {
        if (handlers.head) answer = handlers.head(status, ex->answerHeader);
      } else if (handlers.body) {
        answer = handlers.body(piece);
      }
    });
    lk.lock();
    ex->pending = Exchange::kNone;
    if (!escaped && !answer) {
      ex->cv.notify_all();
      continue;
    }
    abandon();
    if (escaped) return errorw(prefix + ": %w", escaped);
    if (answer == errStopBody()) return {status, Error()};
    return answer;
  }
}

}  // namespace bv
