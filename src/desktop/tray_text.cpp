/*
 * Turns the agent's English texts into what the tray shows. displayText first looks the whole text
 * up among the labels and only then falls back to replacePhrases; both tables are built once and
 * shared by the tray thread and its worker. trayTooltip joins a translated label with the
 * connection state.
 */
#include "desktop/tray_text.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "core/settings.h"
#include "core/status_board.h"

namespace bv {

namespace {

// Both tables hold views, not strings, so an entry's text has to outlive them, as literals do. A
// phrase that begins with another one must be listed before it.
struct DisplayTables {
  std::unordered_map<std::string_view, std::string_view> labels;
  // In order: where two phrases start at the same place, the earlier wins.
  Phrases phrases;
};

const DisplayTables& displayTables() {
  static const DisplayTables tables{
      {
          {"", "없음"},
          {"waiting for server", "서버 응답 대기 중"},
          {"bootstrap error; retrying", "고유번호 발급 오류; 재시도 중"},
          {"retrying: could not save PC device number", "고유번호 저장 실패; 재시도 중"},
          {"registered; waiting for server activation", "등록 완료; 서버 활성화 대기 중"},
          {"unregistered; audio inactive", "미등록; 방송 비활성"},
          {"registered; audio inactive", "등록 완료; 방송 비활성"},
          {"legacy enrolled", "기존 방식으로 등록됨"},
          {"legacy (no PC device number)", "기존 장치 (PC 고유번호 없음)"},
          {"active", "방송 활성"},
      },
      {
          {"PC bootstrap HTTP status ", "PC 고유번호 발급 요청 실패: HTTP "},
          {"PC bootstrap connection failed", "PC 고유번호 발급 서버 연결 실패"},
          {"invalid PC bootstrap response", "PC 고유번호 발급 서버 응답 형식 오류"},
          {"PC bootstrap response does not match the saved identity",
           "PC 고유번호 발급 응답이 저장된 장치 정보와 일치하지 않습니다"},
          {"invalid pending PC identity", "저장된 PC 설치 인증정보가 올바르지 않습니다"},
          {"save PC device number", "PC 고유번호 저장 실패"},
          {"PC hostname", "PC 이름 확인 실패"},
          {"copy PC device number", "PC 고유번호 복사 실패"},
          {"updates not configured: set manifest URL and Ed25519 public key in setup",
           "자동 업데이트 미설정: 설정에서 업데이트 주소와 Ed25519 공개키를 지정해주세요"},
          {"audio output initialization", "오디오 출력 초기화 실패"},
          {"schedule load", "방송 일정 불러오기 실패"},
          {"updater:", "자동 업데이트:"},
          {"manifest HTTP status ", "업데이트 정보 요청 실패: HTTP "},
          {"payload HTTP status ", "업데이트 파일 요청 실패: HTTP "},
          {"manifest signature verification failed", "업데이트 정보 서명 검증 실패"},
          {"signed payload SHA-256 mismatch", "업데이트 파일 SHA-256 불일치"},
          {"activation pipe unavailable",
           "PC 열기 요청 수신 채널 사용 불가(웹사이트에서 PC 열기 불가, 재시도 중)"},
      },
  };
  return tables;
}

}  // namespace

// Example: "updater: manifest HTTP status 404" matches "updater:" at 0 and moves pos to 8, copies
// the space, matches "manifest HTTP status " at 9 and moves to 30, then copies 404.
std::string replacePhrases(std::string_view text, const Phrases& phrases) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    auto hit = std::find_if(phrases.begin(), phrases.end(), [&](const auto& phrase) {
      return text.substr(pos).starts_with(phrase.first);
    });
    // An empty phrase would match everywhere without moving pos, so it counts as no match; it also
    // hides the phrases listed after it.
    if (hit == phrases.end() || hit->first.empty()) {
      out += text[pos++];
      continue;
    }
    out += hit->second;
    pos += hit->first.size();
  }
  return out;
}

std::string displayText(std::string_view text) {
  const DisplayTables& tables = displayTables();
  // Labels match only as a whole, so a short one such as "active" leaves longer texts containing
  // the word alone.
  if (auto it = tables.labels.find(text); it != tables.labels.end()) return std::string(it->second);
  return replacePhrases(text, tables.phrases);
}

std::string trayTooltip(Settings& settings, StatusBoard& board) {
  TrayIdentity id = settings.trayIdentity();
  return "BELLVANE PC | " + displayText(id.deviceLabel) + " | " +
         (board.isConnected() ? "서버 연결됨" : "서버 연결 끊김");
}

}  // namespace bv
