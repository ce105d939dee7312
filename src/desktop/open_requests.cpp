/*
 * Turns queued open requests into a browser launch. activationWorker takes what is pending and
 * hands it to runActivation, which waits for the enrolment, gets the link from its source and
 * passes it to the opener; the first step to fail decides the error. That error then goes to the
 * log, the status board and a box.
 */
#include "desktop/open_requests.h"

#include "base/log.h"
#include "base/url.h"
#include "core/activation_requests.h"
#include "core/status_board.h"

namespace bv {

Result<std::string> managementPageLink(const std::string& serverURL) {
  if (serverURL.empty()) {
    return Error::make("관리 화면 주소가 없습니다: 서버 주소가 설정되지 않았습니다");
  }
  auto [u, err] = parseUrl(serverURL);
  if (err || u.host.empty() || !u.opaque.empty()) {
    return Error::make("관리 화면 주소가 없습니다: 서버 주소가 올바르지 않습니다");
  }
  // Only the scheme and host: a path or query could carry more than the
  // page's address.
  std::string origin = u.scheme + "://" + u.host;
  // Checked after origin is built so the error can name it. An https address with path /app and
  // query x=1 passes and comes back ending in "/" right after the host.
  if (u.scheme != "https") return Error::make("관리 화면 주소가 https가 아닙니다: " + origin);
  return origin + "/";
}

std::string openRequestBoxText(const std::string& failure) {
  return "BELLVANE PC 화면을 열지 못했습니다.\n\n" + failure +
         "\n\n인터넷 연결을 확인한 뒤 웹사이트의 PC 프로그램 열기 버튼이나 "
         "트레이 메뉴의 'BELLVANE 열기'로 다시 시도해주세요. 장비 인증정보는 변경되지 "
         "않았습니다.";
}

Error runActivation(ActivationRequests& requests, const Context& ctx, PendingActivations pending,
                    const ManagementLinkSource& link, const BrowserOpener& open, Duration limit) {
  if (!pending.any()) return Error();
  if (Error err = requests.waitBootstrapReady(ctx, limit)) return err;
  auto [url, linkErr] = link();
  if (linkErr) return linkErr;
  return open(url);
}

void activationWorker(ActivationRequests& requests, StatusBoard& board, const Context& ctx,
                      const ManagementLinkSource& link, const BrowserOpener& open,
                      const MessageBoxFunc& showBox, Duration limit) {
  while (requests.activation().awaitRequest(ctx) == WaitResult::kEvent) {
    PendingActivations pending = requests.takeActivations();
    if (!pending.any()) continue;
    Error err = runActivation(requests, ctx, pending, link, open, limit);
    // A failure while the run is being cancelled is the cancellation's.
    if (!err || ctx.done()) continue;
    logLine("open request: " + err.message());
    board.setError(err);
    // Comes last because the box blocks until it is closed; the log and the board already carry
    // the error meanwhile.
    showBox(kOpenRequestBoxTitle, openRequestBoxText(err.message()));
  }
}

}  // namespace bv
