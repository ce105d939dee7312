// The HTTPS client over WinHTTP.
#include "remote/http_client.h"

#include <condition_variable>
#include <cwchar>
#include <memory>
#include <mutex>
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
// the exchange and its context, and an exchange that outlives its caller
// ends on its own at WinHTTP's time-outs.
struct Exchange {
  HttpClient client;
  std::string method, url, prefix, body;
  http::Headers header;
  size_t maxBody = 0;
  Url u;
  winhttp::Target t;
  winhttp::Handle session, connection, request;

  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  Result<HttpResponse> result;

  bool abandoned = false;  // under mu: the caller has gone

  // The redirects WinHTTP has followed, and the URL they led to (the
  // exchange's thread only).
  int redirects = 0;
  std::string at;

  Result<HttpResponse> run();
};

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

Result<HttpResponse> Exchange::run() {
  auto fail = [&](const std::string& what) {
    return Result<HttpResponse>{{}, Error::make(prefix + ": " + what)};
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

  HttpResponse resp;
  DWORD status = 0, size = sizeof status;
  if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return failCode(::GetLastError());
  }
  resp.status = static_cast<int>(status);
  readHeaders(request.get(), resp.header);
  // A redirect away from https that WinHTTP gave as the answer.
  if (client.followRedirects) {
    if (Error refused = redirectAwayFromHttps(at, resp.status, resp.header)) {
      return errorw(prefix + ": %w", refused);
    }
  }
  char buf[16384];
  while (resp.body.size() < maxBody) {
    DWORD want = static_cast<DWORD>(std::min(sizeof buf, maxBody - resp.body.size()));
    DWORD got = 0;
    if (!::WinHttpReadData(request.get(), buf, want, &got)) return failCode(::GetLastError());
    if (got == 0) break;
    resp.body.append(buf, got);
  }
  return {std::move(resp), Error()};
}

}  // namespace

Result<HttpResponse> httpDo(const Context& ctx, const HttpClient& client, std::string_view method,
                            const std::string& url, const http::Headers& header,
                            std::string_view body, size_t maxBody) {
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
  ex->maxBody = maxBody;
  ex->u = u;
  ex->t = t;
  // The caller waits for `finished` on every way out: what escapes the
  // exchange is its error.
  startThread("https exchange", [ex] {
    Result<HttpResponse> r;
    if (Error escaped = runGuarded("https exchange", [&] { r = ex->run(); })) {
      r = errorw(ex->prefix + ": %w", escaped);
    }
    std::lock_guard<std::mutex> g(ex->mu);
    ex->result = std::move(r);
    ex->finished = true;
    ex->cv.notify_all();
  }).detach();

  std::unique_lock<std::mutex> lk(ex->mu);
  WaitResult w = waitFor(ctx, lk, ex->cv, std::nullopt, [&] { return ex->finished; });
  if (w == WaitResult::kCancelled) {
    ex->abandoned = true;
    lk.unlock();
    // Ends the exchange's call where closing a handle does that.
    ex->request.close();
    return errorw(prefix + ": %w", ctx.err());
  }
  return std::move(ex->result);
}

}  // namespace bv
