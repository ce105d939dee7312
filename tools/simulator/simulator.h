// The service's side of the agent's exchanges, as the local simulator plays
// it: enrolment answers with stable device numbers, the credentials a
// broker websocket must present, and the request envelopes that carry a
// device-API request to the agent and the response that comes back.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"
#include "remote/broker.h"

namespace bvsim {

// An HTTP answer: status, Content-Type and body.
struct Answer {
  int status = 200;
  std::string contentType;
  std::string body;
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

// The envelope that carries an HTTP request to the agent. target is the
// request target as received ("/api/v1/...?query").
bv::BrokerMessage requestEnvelope(const std::string& id, std::string_view method,
                                  std::string_view target, std::string_view contentType,
                                  std::string_view body);

// The HTTP answer made of the agent's response envelope; 502 when the
// envelope does not carry a usable status or body.
Answer answerOf(const bv::BrokerMessage& response);

}  // namespace bvsim
