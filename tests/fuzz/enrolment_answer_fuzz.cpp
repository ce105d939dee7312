// The enrolment server's answer body, as a 200 answer and as an error answer:
// an enrolment read from it is for this installation with a valid device
// number (the saved one, when there is one), and an error answer's text is
// the status with at most one line of the server's own words.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/strings.h"
#include "config/config.h"
#include "fuzz_support.h"
#include "remote/bootstrap.h"

namespace {

// PC-XXXX-XXXX-XXXX with capital letters and digits.
bool deviceNumberForm(std::string_view s) {
  if (s.size() != 17 || s.substr(0, 3) != "PC-" || s[7] != '-' || s[12] != '-') return false;
  for (size_t i = 3; i < s.size(); i++) {
    if (i == 7 || i == 12) continue;
    if (!((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= '0' && s[i] <= '9'))) return false;
  }
  return true;
}

void checkAnswer(std::string_view body, const bv::Config& cfg) {
  auto [got, err] = bv::readBootstrapAnswer(body, cfg);
  if (err) {
    BV_FUZZ_CHECK(err.message() == "invalid PC bootstrap response" ||
                  err.message() == "PC bootstrap response does not match the saved identity");
    return;
  }
  BV_FUZZ_CHECK(got.agentID == cfg.agentID);
  BV_FUZZ_CHECK(deviceNumberForm(got.deviceNumber));
  if (!cfg.deviceNumber.empty()) BV_FUZZ_CHECK(got.deviceNumber == cfg.deviceNumber);
  // Only the first value counts, and it is an object.
  auto [v, parseErr] = bv::json::parseFirst(body);
  BV_FUZZ_CHECK(!parseErr && v.isObject());
}

void checkErrorAnswer(int status, std::string_view body) {
  bv::Error err = bv::bootstrapStatusError(status, body);
  std::string head = "PC bootstrap HTTP status " + std::to_string(status);
  const std::string& message = err.message();
  BV_FUZZ_CHECK(bv::hasPrefix(message, head));
  std::string_view tail = std::string_view(message).substr(head.size());
  if (tail.empty()) return;
  BV_FUZZ_CHECK(bv::hasPrefix(tail, " (") && bv::hasSuffix(tail, ")") && tail.size() > 3);
  std::string_view text = tail.substr(2, tail.size() - 3);
  BV_FUZZ_CHECK(bv::isValidUtf8(text) && text.find('\n') == std::string_view::npos);
  // The text came from within the first 4096 bytes of the body.
  auto [v, parseErr] = bv::json::parseFirst(body.substr(0, 4096));
  BV_FUZZ_CHECK(!parseErr && v.isObject());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bv::Config fresh = [] {
    bv::Config c;
    c.serverURL = "https://bell.example";
    c.agentID = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    c.token = std::string(64, 'f');
    c.standalone = true;
    return c;
  }();
  static const bv::Config numbered = [] {
    bv::Config c = fresh;
    c.deviceNumber = "PC-AB12-CD34-EF56";
    return c;
  }();
  std::string_view body = bvfuzz::bytesOf(data, size);
  checkAnswer(body, fresh);
  checkAnswer(body, numbered);
  int status = size == 0 ? 500 : 400 + data[0] % 200;
  checkErrorAnswer(status, body);
  return 0;
}
