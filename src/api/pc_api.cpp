/*
 * Serves the agent's status and changes its volumes, active flag and time window, and starts a
 * manual update check. The handlers that change settings decode the body into locals first and
 * call device.settings only once decoding has succeeded, so a malformed request changes nothing.
 * Optionals keep a member that was left out apart from a real 0 or false.
 */
#include "api/pc_api.h"

#include <cstdint>
#include <optional>

#include "api/request.h"
#include "base/http.h"
#include "core/settings.h"
#include "core/status_board.h"
#include "update/update_check.h"

namespace bv {

namespace {

using json::Value;

// An integer member that may be absent or null (nullopt), told apart from
// 0. A member of another type is left to the reader's error.
std::optional<int64_t> optionalInteger(json::RecordReader& m, const char* key) {
  // For example, 0 comes back as 0, while null or a missing member comes back as nullopt.
  const Value* v = m.member(key);
  if (v == nullptr || v->isNull()) return std::nullopt;
  int64_t out = 0;
  // What is returned after a type error does not matter, because the caller tests the decode error
  // before using the values.
  m.integer(key, out);
  return out;
}

}  // namespace

void handlePCStatus(Device& device, http::ReplyWriter& w, http::Request&) {
  writeJSON(w, 200, device.status.status());
}

void handlePCVolume(Device& device, http::ReplyWriter& w, http::Request& r) {
  std::optional<int64_t> tts, music, duck;
  Error err = decodeRecordBody(r, [&](json::RecordReader& m) {
    tts = optionalInteger(m, "tts_vol");
    music = optionalInteger(m, "mp3_vol");
    duck = optionalInteger(m, "duck_vol");
  });
  if (err) {
    writeError(w, 400, "invalid JSON: " + err.message());
    return;
  }
  // These test presence, not value, so a volume of 0 passes. One missing member refuses the whole
  // request.
  if (!tts || !music || !duck) {
    writeError(w, 400, "tts_vol, mp3_vol, and duck_vol are required");
    return;
  }
  if (Error setErr = device.settings.setVolumes(*tts, *music, *duck)) {
    writeError(w, 400, setErr.message());
    return;
  }
  replyOK(w, {{"tts_vol", Value::integer(*tts)},
              {"mp3_vol", Value::integer(*music)},
              {"duck_vol", Value::integer(*duck)}});
}

void handleActive(Device& device, http::ReplyWriter& w, http::Request& r) {
  std::optional<bool> active;
  Error err = decodeRecordBody(r, [&](json::RecordReader& m) {
    const Value* v = m.member("active");
    if (v == nullptr || v->isNull()) return;
    bool b = false;
    m.boolean("active", b);
    // A member of the wrong type also gets here and fills `active`, so the test of `err` below is
    // what keeps it from being applied.
    active = b;
  });
  if (err || !active) {
    writeError(w, 400, "active boolean is required");
    return;
  }
  // The input is already validated, so a failure here is answered as the agent's own, with 500.
  if (Error setErr = device.settings.setActive(*active)) {
    writeError(w, 500, setErr.message());
    return;
  }
  replyOK(w, {{"active", Value::boolean(*active)}});
}

void handleWindow(Device& device, http::ReplyWriter& w, http::Request& r) {
  int64_t start = 0, end = 0;
  if (!readRecordBody(w, r, [&](json::RecordReader& m) {
        m.integer("start_minute", start);
        m.integer("end_minute", end);
      })) {
    return;
  }
  // The minutes are not checked here; a refusal by updateWindow becomes the 400.
  if (Error setErr = device.settings.updateWindow(start, end)) {
    writeError(w, 400, setErr.message());
    return;
  }
  replyOK(w, {{"start_minute", Value::integer(start)}, {"end_minute", Value::integer(end)}});
}

void handleUpdateNow(Device& device, http::ReplyWriter& w, http::Request&) {
  // With no updater set, the request is treated as made too early and gets 503, not a crash on a
  // null pointer.
  UpdateNowAnswer answer =
      device.updater ? device.updater->startManualCheck() : UpdateNowAnswer::kNotStarted;
  // Each refusal writes its reply and returns; only kAccepted leaves the switch and reaches the
  // success reply.
  switch (answer) {
    case UpdateNowAnswer::kNotConfigured:
      writeError(w, 409, "PC 업데이트 설정이 없습니다. 최신 설치 프로그램으로 한 번 재설치하세요.");
      return;
    case UpdateNowAnswer::kInstalling:
      writeError(w, 409, "PC 업데이트를 이미 설치하는 중입니다.");
      return;
    case UpdateNowAnswer::kNotStarted:
      writeError(w, 503, "PC 프로그램이 아직 시작 중입니다.");
      return;
    case UpdateNowAnswer::kAccepted:
      break;
  }
  writeJSON(w, 200,
            json::Value::object({{"status", json::Value::string("accepted")},
                                 {"version", json::Value::string(device.status.version())}}));
}

}  // namespace bv
