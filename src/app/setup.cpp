#include "app/setup.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "api/reply.h"
#include "api/request.h"
#include "app/local_http_server.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/monotonic_clock.h"
#include "base/strings.h"
#include "base/url.h"
#include "desktop/browser.h"

namespace bv {

namespace {

constexpr std::string_view kTokenAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr size_t kTokenLength = 26;
// The form holds two links and a key: far below this.
constexpr size_t kFormLimit = 16384;

constexpr std::string_view kSavedPage =
    "<h2>Settings saved</h2><p>Start BELLVANE PC normally to connect. You may close this "
    "page.</p>";

// The page's one style sheet, inside its <style> element. The content
// security policy allows this text and nothing else.
constexpr std::string_view kPageStyle =
    "\n"
    "body{font-family:sans-serif;font-size:16px;max-width:560px;margin:32px auto;"
    "padding:0 16px;line-height:1.5}\n"
    "label{display:block;margin-top:16px;font-weight:bold}\n"
    "input{box-sizing:border-box;width:100%;padding:8px;font-size:16px}\n"
    "button{margin-top:24px;padding:10px 20px;font-size:16px}\n"
    ".note{color:#555}\n";

// What every answer carries: nothing is kept or framed, no address goes on
// to another site, and the page may load nothing, run nothing and post its
// form only to itself.
std::vector<std::pair<std::string, std::string>> answerHeaders() {
  std::string policy = "default-src 'none'; style-src 'sha256-" + base64Encode(sha256(kPageStyle)) +
                       "'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
  return {
      {"Cache-Control", "no-store"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy", policy},
  };
}

// Text for a double-quoted attribute value (or element content).
std::string escapeHtml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";  // U+FFFD
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string firstValue(const http::Query& values, const std::string& key) {
  auto it = values.find(key);
  if (it == values.end() || it->second.empty()) return {};
  return it->second.front();
}

// What the handler shares with the thread that waits in runSetup.
struct SetupRun {
  std::string configPath;
  std::string token;
  std::string page;
  // The page's own address as the browser of this PC names it. A page of
  // another site that reaches the port (a name of its own that resolves to
  // 127.0.0.1, a form or a script of its own) names another host or sends
  // another origin.
  std::string host;    // 127.0.0.1:PORT
  std::string origin;  // http://127.0.0.1:PORT

  // Two submissions that arrive together are saved one after the other:
  // the store takes no lock of its own, and each save reads the file
  // afresh, so the later one builds on the earlier.
  std::mutex saveMu;

  std::mutex mu;
  std::condition_variable cv;
  bool saved = false;
  Error failure;  // the server's own end
};

void serveSetup(SetupRun& run, http::ReplyWriter& w, http::Request& r) {
  // A request without a Host field is no browser's either. An absent
  // Origin is a browser's own navigation (a GET of the page).
  if (r.header.get("Host") != run.host ||
      (r.header.has("Origin") && r.header.get("Origin") != run.origin)) {
    return writeError(w, 403, "invalid setup request");
  }
  if (r.method == "GET") {
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(200);
    w.write(run.page);
    return;
  }
  if (r.method != "POST") return writeError(w, 405, "method not allowed");
  auto [values, formErr] = readFormValues(r, kFormLimit);
  if (formErr) return writeError(w, 400, formErr.message());
  if (!constantTimeEqual(firstValue(values, "csrf"), run.token)) {
    return writeError(w, 403, "invalid setup request");
  }
  Error saveErr;
  {
    std::lock_guard<std::mutex> lk(run.saveMu);
    saveErr = saveSetupSettings(run.configPath, values);
  }
  if (saveErr) return writeError(w, 400, saveErr.message());
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  w.write(kSavedPage);
  std::lock_guard<std::mutex> lk(run.mu);
  run.saved = true;
  run.cv.notify_all();
}

void openInBrowser(int port) {
  if (Error err = openLoopbackPage(port)) logLine("setup: " + err.message());
}

}  // namespace

Result<std::string> drawSetupToken() {
  auto [bytes, err] = randomBytes(kTokenLength);
  if (err) return err;
  std::string token;
  for (unsigned char b : bytes) token += kTokenAlphabet[b & 31];
  return {token, Error()};
}

std::string setupPageHtml(const Config& cfg, std::string_view csrf) {
  std::string page =
      "<!DOCTYPE html>\n"
      "<html lang=\"ko\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      // Every answer says "no-referrer", under which a browser posts the
      // form with the origin "null", which the page refuses: the page's own
      // requests (it makes no others) carry its origin.
      "<meta name=\"referrer\" content=\"same-origin\">\n"
      "<title>BELLVANE PC setup</title>\n"
      "<style>";
  page += kPageStyle;
  page +=
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "<h1>BELLVANE PC 연결 설정</h1>\n"
      "<form method=\"post\">\n"
      "<input type=\"hidden\" name=\"csrf\" value=\"";
  page += escapeHtml(csrf);
  page +=
      "\">\n"
      "<label for=\"server_url\">서버 HTTPS 주소</label>\n"
      "<input id=\"server_url\" name=\"server_url\" type=\"text\" required value=\"";
  page += escapeHtml(cfg.serverURL);
  page +=
      "\">\n"
      "<p class=\"note\">앱 로그인이나 페어링 코드는 필요하지 않습니다. 기존 PC 장치 번호와 "
      "인증 정보는 변경하지 않습니다.</p>\n"
      "<h2>선택: 자동 업데이트</h2>\n"
      "<label for=\"update_manifest_url\">Manifest URL</label>\n"
      "<input id=\"update_manifest_url\" name=\"update_manifest_url\" type=\"url\" value=\"";
  page += escapeHtml(cfg.updateManifestURL);
  page +=
      "\">\n"
      "<label for=\"update_public_key\">Ed25519 공개키 (Base64, 32 bytes)</label>\n"
      "<input id=\"update_public_key\" name=\"update_public_key\" type=\"text\" "
      "autocomplete=\"off\" value=\"";
  page += escapeHtml(cfg.updatePublicKey);
  page +=
      "\">\n"
      "<button type=\"submit\">보안 저장 및 연결</button>\n"
      "</form>\n"
      "<p class=\"note\">장비 인증정보는 이 Windows 설치의 공용 DPAPI로 암호화해 data 폴더 밖에 "
      "저장합니다. 업데이트 시간 기본값은 한국 시간 04:00–05:00입니다. 비밀키를 모르는 경우 "
      "업데이트 항목을 비워 두세요.</p>\n"
      "</body>\n"
      "</html>\n";
  return page;
}

Error saveSetupSettings(const std::string& configPath, const http::Query& values) {
  // A form may carry any bytes (%F0); the record keeps only text.
  for (const char* key : {"server_url", "update_manifest_url", "update_public_key"}) {
    if (!isValidUtf8(firstValue(values, key))) {
      return Error::make(std::string(key) + " is not UTF-8 text");
    }
  }
  auto [cfg, err] = loadConfig(configPath);
  if (err) return err;
  auto [origin, originErr] = normalizeOrigin(firstValue(values, "server_url"));
  if (originErr) return originErr;
  cfg.serverURL = origin;
  cfg.updateManifestURL = firstValue(values, "update_manifest_url");
  cfg.updatePublicKey = firstValue(values, "update_public_key");
  return saveConfig(configPath, cfg);
}

Error runSetup(const std::string& configPath) {
  return runSetup(configPath, SetupOptions{});
}

Error runSetup(const std::string& configPath, const SetupOptions& options) {
  auto [cfg, err] = loadConfig(configPath);
  if (err) return err;
  // Declared before the server, so that it outlives every thread of it.
  SetupRun run;
  LocalHttpOptions serverOptions;
  serverOptions.headerTimeout = options.headerTimeout;
  serverOptions.answerHeaders = answerHeaders();
  auto [server, listenErr] = LocalHttpServer::listen(serverOptions);
  if (listenErr) return listenErr;
  auto [token, tokenErr] = drawSetupToken();
  if (tokenErr) return tokenErr;

  run.configPath = configPath;
  run.token = token;
  run.page = setupPageHtml(cfg, token);
  run.host = "127.0.0.1:" + std::to_string(server->port());
  run.origin = "http://" + run.host;
  Error serveErr =
      server->serve([&run](http::ReplyWriter& w, http::Request& r) { serveSetup(run, w, r); },
                    [&run](const Error& failure) {
                      std::lock_guard<std::mutex> lk(run.mu);
                      run.failure = failure;
                      run.cv.notify_all();
                    });
  if (serveErr) return serveErr;

  int port = server->port();
  logLine("setup: page at http://127.0.0.1:" + std::to_string(port));
  if (options.openPage) {
    options.openPage(port);
  } else {
    openInBrowser(port);
  }

  Clock& clock = options.clock ? *options.clock : monotonicClock();
  WaitResult waited;
  {
    std::unique_lock<std::mutex> lk(run.mu);
    waited = waitFor(
        Context(), lk, run.cv, clock.now() + options.timeout,
        [&run] { return run.saved || bool(run.failure); }, clock);
  }
  // Every thread of the server ends here, before `run` goes.
  server->close();
  std::lock_guard<std::mutex> lk(run.mu);
  if (run.saved) return Error();
  if (run.failure) return run.failure;
  if (waited == WaitResult::kTimeout) return Error::make("setup timed out");
  return Error();
}

}  // namespace bv
