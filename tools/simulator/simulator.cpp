/*
 * Keeps the table of enrolled installations and translates between HTTP messages and broker
 * envelopes. Registry::bootstrap fills the table that the other Registry methods read under the
 * same mutex, so an agent must enrol before its websocket credentials can match. A forwarded call
 * passes through requestEnvelope on the way out and answerOf on the way back, its body in Base64
 * in between. ApiGate and the update-file helpers work from their own inputs and do not touch the
 * table.
 */
#include "simulator.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/strings.h"

namespace bvsim {

namespace json = bv::json;
using json::Value;

namespace {

// Texts the service's server answers enrolment errors with.
constexpr const char* kInvalidIdentity = "PC 설치 식별정보가 올바르지 않습니다";
constexpr const char* kAuthenticationFailed = "PC 설치 인증 실패: 기존 식별정보를 확인하세요";

Answer errorAnswer(int status, const char* text) {
  json::Object o;
  o["error"] = Value::string(text);
  return jsonAnswer(status, Value::object(std::move(o)));
}

// A missing or non-string member reads as "", so bootstrap needs no separate type checks: an empty
// id or secret fails its 64-digit test, and an empty name is stored as it is.
std::string memberText(const Value& v, const char* key) {
  const Value* m = v.find(key);
  return m && m->isString() ? m->asString() : "";
}

}  // namespace

Answer jsonAnswer(int status, const Value& v) {
  return Answer{status, "application/json", json::encode(v) + "\n", {}};
}

Answer textAnswer(int status, std::string_view text) {
  return Answer{status, "text/plain; charset=utf-8", std::string(text) + "\n", {}};
}

std::string deviceNumberFor(const std::string& installationId) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string digest = bv::sha256("bellvane-simulator device number\n" + installationId);
  std::string out = "PC";
  for (size_t i = 0; i < 12; i++) {
    if (i % 4 == 0) out += '-';
    // The cast keeps bytes of 0x80 and above from becoming a negative index where char is signed.
    // Byte 200 gives 200 % 36 = 20, the letter U.
    out += kAlphabet[static_cast<uint8_t>(digest[i]) % 36];
  }
  return out;
}

Answer Registry::bootstrap(std::string_view body) {
  auto [v, err] = json::parseFirst(body);
  if (err || !v.isObject()) return errorAnswer(400, kInvalidIdentity);
  std::string id = memberText(v, "installation_id");
  std::string secret = memberText(v, "secret");
  if (!bv::isLowerHex(id, 64) || !bv::isLowerHex(secret, 64)) {
    return errorAnswer(400, kInvalidIdentity);
  }
  std::string number;
  {
    // One lock spans the lookup and the write, so two simultaneous enrolments cannot both claim an
    // id with different secrets. The number is copied out and the answer built after release.
    std::lock_guard<std::mutex> g(mu_);
    auto it = installations_.find(id);
    if (it != installations_.end() && it->second.secret != secret) {
      return errorAnswer(409, kAuthenticationFailed);
    }
    // Creates the entry on first enrolment; a repeat with the same secret reuses it and overwrites
    // the name, even with an empty one.
    Installation& inst = installations_[id];
    inst.secret = secret;
    inst.name = memberText(v, "name");
    inst.deviceNumber = deviceNumberFor(id);
    number = inst.deviceNumber;
  }
  json::Object data;
  data["agent_id"] = Value::string(id);
  data["device_number"] = Value::string(number);
  data["registered"] = Value::boolean(true);
  json::Object o;
  o["success"] = Value::boolean(true);
  o["data"] = Value::object(std::move(data));
  return jsonAnswer(200, Value::object(std::move(o)));
}

bool Registry::admits(const std::string& agentId, const std::string& authorization) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = installations_.find(agentId);
  // The match is exact, including the case of "Bearer" and the single space.
  return it != installations_.end() && authorization == "Bearer " + it->second.secret;
}

std::string Registry::deviceNumber(const std::string& agentId) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = installations_.find(agentId);
  return it == installations_.end() ? "" : it->second.deviceNumber;
}

Value Registry::describe() const {
  std::lock_guard<std::mutex> g(mu_);
  json::Array out;
  // The map yields entries in id order. The secret is deliberately not among the copied fields.
  for (const auto& [id, inst] : installations_) {
    json::Object o;
    o["agent_id"] = Value::string(id);
    o["device_number"] = Value::string(inst.deviceNumber);
    o["name"] = Value::string(inst.name);
    out.push_back(Value::object(std::move(o)));
  }
  return Value::array(std::move(out));
}

bool isCleanContentType(std::string_view contentType) {
  for (char c : contentType) {
    // Without the unsigned cast, a non-ASCII byte could be negative and count as a control
    // character.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
  }
  return true;
}

bv::Result<bv::BrokerMessage> requestEnvelope(const std::string& id, std::string_view method,
                                              std::string_view target, std::string_view contentType,
                                              std::string_view body) {
  if (!isCleanContentType(contentType)) {
    return bv::Error::make("the Content-Type header holds control characters");
  }
  bv::BrokerMessage m;
  m.type = "request";
  m.id = id;
  m.method = std::string(method);
  size_t q = target.find('?');
  // Without a '?', q is npos and substr takes the whole target. "/api/v1/x?a=1?b" splits at the
  // first '?' into "/api/v1/x" and "a=1?b".
  m.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) m.query = std::string(target.substr(q + 1));
  m.contentType = std::string(contentType);
  m.body = bv::base64Encode(body);
  return m;
}

Answer answerOf(const bv::BrokerMessage& response) {
  int status = 0;
  if (response.status) {
    status = static_cast<int>(bv::parseIntInRange(*response.status, 100, 599).value_or(0));
  }
  // A missing status leaves 0 and a failed parse yields 0, so both end here as 502.
  if (status < 100 || status > 599) {
    return textAnswer(502, "the agent's response carries no HTTP status");
  }
  auto [body, err] = bv::base64Decode(response.body);
  if (err) return textAnswer(502, "the agent's response body is not Base64");
  if (!isCleanContentType(response.contentType)) {
    return textAnswer(502, "the agent's response content type holds control characters");
  }
  return Answer{status, response.contentType, std::move(body), {}};
}

ApiGate::ApiGate(std::string token, std::vector<std::string> ownOrigins)
    : token_(std::move(token)), ownOrigins_(std::move(ownOrigins)) {}

bool ApiGate::admits(std::string_view origin, std::string_view token) const {
  bool ownPage = std::find(ownOrigins_.begin(), ownOrigins_.end(), origin) != ownOrigins_.end();
  // A foreign Origin must be turned away before the token is looked at, or a valid token would let
  // it in.
  if (!origin.empty() && !ownPage) return false;
  if (ownPage) return true;
  // Compared in full whatever the first difference, so that the time taken
  // tells nothing about the token.
  if (token.size() != token_.size() || token_.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); i++) {
    // Differing bits accumulate: 'a' ^ 'b' is 3, and later equal bytes cannot clear it.
    diff |= static_cast<unsigned char>(token[i] ^ token_[i]);
  }
  return diff == 0;
}

std::string updateFilePath(const std::string& dir, std::string_view path) {
  if (!path.starts_with(kUpdatesPrefix)) return "";
  // Decoding comes before the checks so that an escaped separator is caught: "a%2Fb" becomes "a/b"
  // and is refused.
  auto [name, err] = bv::http::unescapePath(path.substr(kUpdatesPrefix.size()));
  if (err || name.empty() || name == "." || name == "..") return "";
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || b < 0x20 || b == 0x7f) return "";
  }
  return bv::fs::safeJoin(dir, name);
}

// The suffix test is case-sensitive, so "X.JSON" is served as application/octet-stream.
const char* updateFileType(std::string_view name) {
  return name.ends_with(".json") ? "application/json" : "application/octet-stream";
}

bv::Result<std::string> newApiToken() {
  auto [bytes, err] = bv::randomBytes(16);
  if (err) return err;
  return bv::hexEncode(bytes);
}

}  // namespace bvsim
