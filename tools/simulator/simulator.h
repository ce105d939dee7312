// The service's side of the agent's exchanges, as the local simulator plays
// it: enrolment answers with stable device numbers, the credentials a
// broker websocket must present, and the request envelopes that carry a
// device-API request to the agent and the response that comes back.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "remote/broker.h"

namespace bvsim {

// An HTTP answer: status, Content-Type, body and any further header lines.
struct Answer {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A JSON answer with the given status.
Answer jsonAnswer(int status, const bv::json::Value& v);
// A plain-text answer (a line feed is added).
Answer textAnswer(int status, std::string_view text);

// The device number the simulator gives an installation: PC- and three
// groups of four capital letters or digits, derived from the installation
// identifier, so that it stays the same across restarts of the simulator.
std::string deviceNumberFor(const std::string& installationId);

// The installations that enrolled since the simulator started.
class Registry {
 public:
  // POST /api/v1/pc/bootstrap with the agent's JSON body.
  Answer bootstrap(std::string_view body);
  // Whether a websocket with these X-PC-Agent-ID and Authorization headers
  // belongs to an enrolled installation.
  bool admits(const std::string& agentId, const std::string& authorization) const;
  // The installation's device number, or "" when it has not enrolled.
  std::string deviceNumber(const std::string& agentId) const;
  // Every enrolled installation: agent_id, device_number, name.
  bv::json::Value describe() const;

 private:
  struct Installation {
    std::string secret;
    std::string name;
    std::string deviceNumber;
  };
  mutable std::mutex mu_;
  std::map<std::string, Installation> installations_;
};

// Whether a Content-Type value may travel in an envelope and back into an
// HTTP header: no control bytes (CR, LF, tab, NUL, DEL, …), which could
// split or forge a header line on either side.
bool isCleanContentType(std::string_view contentType);

// The envelope that carries an HTTP request to the agent. target is the
// request target as received ("/api/v1/...?query"). A content type that is
// not clean is refused.
bv::Result<bv::BrokerMessage> requestEnvelope(const std::string& id, std::string_view method,
                                              std::string_view target, std::string_view contentType,
                                              std::string_view body);

// The HTTP answer made of the agent's response envelope; 502 when the
// envelope does not carry a usable status, body or content type.
Answer answerOf(const bv::BrokerMessage& response);

// Who may drive the agents through the loopback port. Any web page the
// user opens may send requests to 127.0.0.1; only a caller that was given
// the per-run token, or the simulator's own page, may act.
class ApiGate {
 public:
  // token: the run's secret; ownOrigins: the simulator's own page origins
  // ("http://127.0.0.1:PORT", …).
  ApiGate(std::string token, std::vector<std::string> ownOrigins);
  // A request with an Origin header from anywhere else is refused even with
  // the token (a browser sends one on every cross-site request it makes
  // with a body); otherwise the X-Simulator-Token header must hold the
  // token, or the Origin must be the simulator's own.
  bool admits(std::string_view origin, std::string_view token) const;

 private:
  std::string token_;
  std::vector<std::string> ownOrigins_;
};

// The header that carries the token.
inline constexpr const char kTokenHeader[] = "X-Simulator-Token";

// The download host's update files: GET or HEAD kUpdatesPrefix + NAME
// answers the file NAME of the simulator's updates folder.
inline constexpr std::string_view kUpdatesPrefix = "/downloads/pc/";

// The file of dir that the request path names (kUpdatesPrefix + NAME), or
// "" when the name is refused: NAME, with its %XX escapes decoded, must be
// one plain file name (not empty, "." or "..", no '/', '\\' or control
// bytes) that stays inside dir.
std::string updateFilePath(const std::string& dir, std::string_view path);

// The Content-Type of an update file: application/json for a .json name,
// application/octet-stream for anything else (the payloads).
const char* updateFileType(std::string_view name);

// A new per-run token: 32 hexadecimal digits from the system's secure
// random source.
bv::Result<std::string> newApiToken();

}  // namespace bvsim
