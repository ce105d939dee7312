/*
 * Enrols the PC with the server and records the device number it gives out. bootstrapOnce takes a
 * copy of the configuration, has requestBootstrap send the saved identity, and stores the answer
 * only when it matches that identity. Activation is marked ready at the very end, so a failed step
 * leaves it unmarked and the caller can try again. A PC that is not standalone skips the exchange
 * and is marked ready at once.
 */
#include "remote/bootstrap.h"

#include <chrono>

#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "core/status.h"
#include "remote/hostname.h"
#include "remote/http_client.h"

namespace bv {

// ---------------------------------------------------------------- enrolment

namespace {

// The server's error texts that are passed on to the user.
const std::string_view kServerTexts[] = {
    "PC 번호 생성 실패",
    "PC 번호 저장 실패",
    "PC 번호 조회 실패",
    "PC 기본 설정 저장 실패",
    "PC 장치 설정 저장 실패",
    "PC 번호 발급 시작 실패",
    "PC 번호 발급 확정 실패",
    "PC 설치 식별정보가 올바르지 않습니다",
    "기존 PC 식별정보를 변경할 수 없습니다",
    "PC 설치 인증 실패: 기존 식별정보를 확인하세요",
    "PC 번호를 발급하지 못했습니다. 기존 설치정보로 다시 시도하세요",
};

constexpr size_t kAnswerLimit = 1048576;
constexpr size_t kErrorAnswerLimit = 4096;
constexpr auto kBootstrapTimeout = std::chrono::seconds(15);

// The defaults amount to a refusal: an answer that leaves out success or data decodes without
// error and is then turned down by readBootstrapAnswer.
struct BootstrapAnswer {
  bool success = false;
  BootstrapResult data;
};

// Decodes the first JSON value of a 200 answer as the decoder would into
// the answer record; members it does not have are ignored.
Error decodeAnswer(std::string_view body, BootstrapAnswer& out) {
  auto [v, err] = json::parseFirst(body, json::ParseOptions{true});
  if (err) return err;
  if (v.isNull()) return Error();
  if (!v.isObject()) return Error::make("not an object");
  json::RecordReader r(v, "the enrolment answer");
  r.boolean("success", out.success);
  if (r.error()) return r.error();
  const json::Value* data = r.member("data");
  if (data == nullptr || data->isNull()) return Error();
  if (!data->isObject()) return Error::make("data is not an object");
  json::RecordReader d(*data, "the enrolment answer's data");
  d.str("agent_id", out.data.agentID);
  d.str("device_number", out.data.deviceNumber);
  d.boolean("registered", out.data.registered);
  return d.error();
}

// The server's text of an error answer, when it is one of the known ones.
std::string knownServerText(std::string_view body) {
  auto [v, err] = json::parseFirst(body, json::ParseOptions{true});
  if (err || !v.isObject()) return {};
  json::RecordReader r(v, "the enrolment error answer");
  std::string text;
  r.str("error", text);
  if (r.error()) return {};
  for (std::string_view known : kServerTexts) {
    // Only an exact match is passed on; any other text is dropped and the user sees just the
    // status number.
    if (text == known) return text;
  }
  return {};
}

}  // namespace

Result<BootstrapResult> requestBootstrap(const Context& ctx, const HttpClient& client,
                                         const std::string& host, const Config& cfg, Clock& clock) {
  auto [origin, originErr] = normalizeOrigin(cfg.serverURL);
  if (originErr) return originErr;
  // Checked before anything is sent: both values must be 64 lowercase hex digits.
  if (!isLowerHex(cfg.agentID, 64) || !isLowerHex(cfg.token, 64)) {
    return Error::make("invalid pending PC identity");
  }
  json::Writer w;
  w.beginObject();
  w.key("installation_id").string(cfg.agentID);
  w.key("name").string(host);
  w.key("secret").string(cfg.token);
  w.endObject();

  auto [exchangeCtx, cancel] = withTimeout(ctx, kBootstrapTimeout, clock);
  // A copy, so the caller's client keeps its own redirect setting. The body carries the secret, so
  // a redirect is not followed; its 3xx status ends in bootstrapStatusError.
  HttpClient once = client;
  once.followRedirects = false;
  http::Headers header;
  header.set("Content-Type", "application/json");
  auto [resp, err] = httpDo(exchangeCtx, once, "POST", origin + "/api/v1/pc/bootstrap", header,
                            w.str(), kAnswerLimit);
  // Called before the error check, so the timeout is released on both paths.
  cancel();
  if (err) return errorw("PC bootstrap connection failed: %w", err);

  if (resp.status == 200) return readBootstrapAnswer(resp.body, cfg);
  return bootstrapStatusError(resp.status, resp.body);
}

Result<BootstrapResult> readBootstrapAnswer(std::string_view body, const Config& cfg) {
  BootstrapAnswer answer;
  if (decodeAnswer(body, answer)) {
    return Error::make("invalid PC bootstrap response");
  }
  const BootstrapResult& d = answer.data;
  // The answer must repeat the agent id that was sent. With no number saved yet any well-formed
  // one is accepted; once one is saved, a different number is refused and never overwrites it.
  if (!answer.success || d.agentID != cfg.agentID || !isDeviceNumber(d.deviceNumber) ||
      (!cfg.deviceNumber.empty() && cfg.deviceNumber != d.deviceNumber)) {
    return Error::make("PC bootstrap response does not match the saved identity");
  }
  return {d, Error()};
}

Error bootstrapStatusError(int status, std::string_view body) {
  // An object cut off at 4096 bytes no longer parses, so a 503 with such a body gives just "PC
  // bootstrap HTTP status 503".
  std::string text = knownServerText(body.substr(0, kErrorAnswerLimit));
  std::string message = "PC bootstrap HTTP status " + std::to_string(status);
  if (!text.empty()) message += " (" + text + ")";
  return Error::make(message);
}

Error bootstrapOnce(Settings& settings, ActivationRequests& requests, const Context& ctx,
                    const HttpClient& client, Clock& clock) {
  Config copy = settings.config();
  if (!copy.standalone) {
    requests.markBootstrapReady();
    return Error();
  }
  auto [host, hostErr] = hostName();
  if (hostErr) return wrap("PC hostname", hostErr);

  auto [result, err] = requestBootstrap(ctx, client, host, copy, clock);
  if (err) {
    settings.setBootstrapStatus(kStatusBootstrapError);
    return err;
  }
  // An unregistered PC is switched off before its number is saved; if switching off fails, nothing
  // is recorded and activation is not marked ready.
  if (!result.registered) {
    if (Error activeErr = settings.setActive(false)) return activeErr;
  }
  if (Error saveErr = settings.recordEnrolment(result)) return saveErr;
  requests.markBootstrapReady();
  return Error();
}

}  // namespace bv
