/*
 * Passes open requests and the ready signal through to activation_, and turns the outcome of the
 * readiness wait into an Error. It takes no lock of its own.
 */
#include "core/activation_requests.h"

#include <chrono>
#include <string>

namespace bv {

void ActivationRequests::requestActivation(ActivationKind kind) {
  activation_.request(kind);
}

PendingActivations ActivationRequests::takeActivations() {
  return activation_.take();
}

void ActivationRequests::queueStartupActivation(ActivationKind kind) {
  if (kind != ActivationKind::kNone) requestActivation(kind);
}

void ActivationRequests::markBootstrapReady() {
  activation_.markReady();
}

Error ActivationRequests::waitBootstrapReady(const Context& ctx, Duration limit) {
  switch (activation_.awaitReady(ctx, limit, clock_)) {
    case WaitResult::kEvent:
      return Error();
    case WaitResult::kCancelled:
      return ctx.err();
    case WaitResult::kTimeout:
      break;
  }
  // The most specific reason wins: the board's error, then the bootstrap status, then a fixed
  // text. The seconds are cut to whole ones, so 1500 ms reads as 1.
  std::string waitingFor = board_.errorText();
  if (waitingFor.empty()) waitingFor = settings_.bootstrapStatus();
  if (waitingFor.empty()) waitingFor = "서버 응답 대기 중";
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return Error::make("서버 연결 확인이 " + std::to_string(seconds) +
                     "초 안에 완료되지 않았습니다(" + waitingFor + ")");
}

}  // namespace bv
