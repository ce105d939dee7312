// The HTTPS client over libcurl.
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "base/guard.h"
#include "base/strings.h"
#include "remote/http_client.h"
#include "remote/system_roots.h"

namespace bv {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  const HttpStreamHandlers* handlers = nullptr;
  CURL* easy = nullptr;
  http::Headers header;  // of the answer read last
  bool headSent = false;
  bool stopped = false;  // the body handler wanted no more
  Error handlerErr;      // what a handler returned; the transfer ended there
  Error escaped;         // what a callback threw; the transfer ended there
};

// libcurl is C: nothing may unwind through it. What escapes a callback ends
// the transfer (a callback that takes no bytes stops it) and is its error.
template <class F>
size_t guardedCallback(Exchange* ex, const F& fn) {
  size_t taken = 0;
  if (Error err = runGuarded("reading the answer", [&] { taken = fn(); })) {
    ex->escaped = err;
    return 0;
  }
  return taken;
}

// The status of the answer read last: curl hands over no body of an answer
// it follows, so by the first piece of body (or the end) it is the final one.
int statusOf(CURL* e) {
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<int>(status);
}

Error sendHead(Exchange* ex) {
  if (ex->headSent) return Error();
  ex->headSent = true;
  return ex->handlers->head ? ex->handlers->head(statusOf(ex->easy), ex->header) : Error();
}

size_t takeBody(Exchange* ex, char* data, size_t len) {
  Error err = sendHead(ex);
  if (!err && ex->handlers->body) err = ex->handlers->body(std::string_view(data, len));
  if (!err) return len;
  if (err == errStopBody()) {
    ex->stopped = true;
  } else {
    ex->handlerErr = err;
  }
  return 0;  // stops the transfer
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  return guardedCallback(ex, [&] { return takeBody(ex, data, size * n); });
}

size_t takeHeader(Exchange* ex, char* data, size_t size, size_t n) {
  std::string_view line(data, size * n);
  if (hasPrefix(line, "HTTP/")) {
    ex->header = http::Headers();  // a new answer (after a redirect or 100)
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos && !ex->headSent) {
    ex->header.set(line.substr(0, colon), trimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  return guardedCallback(ex, [&] { return takeHeader(ex, data, size, n); });
}

// "Post", "Get": the operation as error texts name it.
std::string opName(std::string_view method) {
  std::string op = asciiLower(method);
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

// curl's TLS set-up: the system's trusted roots on the connection's store.
CURLcode useSystemRoots(CURL*, void* sslCtx, void*) {
  return addSystemRoots(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx)))
             ? CURLE_OK
             : CURLE_SSL_CACERT_BADFILE;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<int> httpStream(const Context& ctx, const HttpClient& client, std::string_view method,
                       const std::string& url, const http::Headers& header, std::string_view body,
                       const HttpStreamHandlers& handlers) {
  globalInit();
  const std::string prefix = opName(method) + " " + quote(url);
  auto fail = [&](const std::string& what) {
    return Result<int>{0, Error::make(prefix + ": " + what)};
  };
  if (ctx.done()) return errorw(prefix + ": %w", ctx.err());

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail("cannot start the HTTP client");
  CURL* e = easy.get();

  Exchange ex;
  ex.handlers = &handlers;
  ex.easy = e;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, ListDeleter> list;
  auto addHeader = [&](const std::string& h) {
    list.reset(curl_slist_append(list.release(), h.c_str()));
  };
  for (const auto& [name, value] : header.all()) addHeader(name + ": " + value);
  addHeader("Expect:");

  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // A redirect never leaves https: curl refuses it before it connects.
  bool secure = hasPrefix(asciiLower(url), "https:");
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, client.followRedirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }
  if (method != "GET" || !body.empty()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, std::string(body).c_str());
  }
  if (client.timeout.count() > 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(client.timeout).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  curl_blob roots{};
  if (!client.rootsPem.empty()) {
    roots.data = const_cast<char*>(client.rootsPem.data());
    roots.len = client.rootsPem.size();
    roots.flags = CURL_BLOB_COPY;
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  } else if (curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, useSystemRoots) == CURLE_OK) {
    // The system's roots come from the callback, read as the handshake
    // needs them, rather than from curl's parse of the whole bundle.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }

  // The end of ctx wakes the transfer loop at once.
  CURLM* m = multi.get();
  curl_multi_add_handle(m, e);
  uint64_t wake = ctx.onDone([m] { curl_multi_wakeup(m); });
  int running = 1;
  CURLcode code = CURLE_OK;
  bool cancelled = false;
  while (true) {
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) code = msg->data.result;
      }
      break;
    }
    if (ctx.done()) {
      cancelled = true;
      break;
    }
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  ctx.removeOnDone(wake);
  curl_multi_remove_handle(m, e);

  if (cancelled) return errorw(prefix + ": %w", ctx.err());
  if (ex.escaped) return errorw(prefix + ": %w", ex.escaped);
  if (ex.handlerErr) return ex.handlerErr;
  int status = statusOf(e);
  if (code == CURLE_UNSUPPORTED_PROTOCOL) {
    // The answer read last is the redirect that curl refused to follow.
    if (Error refused = redirectAwayFromHttps(url, status, ex.header)) {
      return errorw(prefix + ": %w", refused);
    }
  }
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && ex.stopped)) {
    std::string what = errbuf[0] ? errbuf : curl_easy_strerror(code);
    return fail(what);
  }
  // An answer without a body.
  if (Error err = sendHead(&ex); err && !(err == errStopBody())) return err;
  return {status, Error()};
}

}  // namespace bv
