// The device API as the server reaches it: requests in the broker's
// envelope, served by the route table, answered in the envelope. The
// broker's own handling of envelopes is tested in tests/remote with a
// stand-in for the device API; these are the device API's answers that the
// stand-in gives there.
#include <chrono>
#include <optional>
#include <string>

#include "api/control_api.h"
#include "api/voice_fixture.h"
#include "base/crypto.h"
#include "remote/broker.h"
#include "support/fake_clock.h"

namespace bv {
namespace {

class ControlEnvelope : public vtest::VoiceAgentTest {};

TEST_F(ControlEnvelope, RequestsOfTheServerGetTheDeviceApisAnswers) {
  bvtest::FakeClock clock(TimePoint{} + std::chrono::hours(1000));
  appClock = &clock;
  auto app = build(false);
  Device device{app.settings(), app.board(), app.playback(), app.clock()};
  http::Handler serve = [&device](http::ReplyWriter& w, http::Request& r) {
    serveControl(device, w, r);
  };
  const std::string plain = "text/plain; charset=utf-8";
  struct Case {
    std::string name;
    BrokerMessage req;
    int status;
    std::string contentType;
    std::string body;  // decoded
  } cases[] = {
      {"status",
       {"request", "1", "GET", "/api/v1/pc/status", "", "", "", {}},
       200,
       "application/json",
       app.board().status().toJSON() + "\n"},
      {"status with another method",
       {"request", "3", "POST", "/api/v1/pc/status", "", "", "", {}},
       405,
       plain,
       "Method Not Allowed\n"},
      {"lower-case post reaches a POST route",
       {"request", "4", "post", "/api/v1/mp3/stop", "", "", "", {}},
       400,
       plain,
       "invalid JSON\n"},
      {"refusal",
       {"request", "13", "DELETE", "/api/v1/esp/audio-config", "", "", "", {}},
       501,
       "application/json",
       R"({"code":"UNSUPPORTED_FEATURE","error":"PC output routing masks are not supported; configure Windows output device instead"})"
       "\n"},
      {"unknown route",
       {"request", "", "GET", "/api/v1/nope", "", "", "", {}},
       404,
       plain,
       "unsupported PC agent endpoint\n"},
  };
  for (const auto& c : cases) {
    BrokerMessage resp = dispatchBrokerRequest(serve, c.req);
    EXPECT_EQ(resp.type, "response") << c.name;
    EXPECT_EQ(resp.id, c.req.id) << c.name;
    EXPECT_EQ(resp.status, std::optional<std::string>(std::to_string(c.status))) << c.name;
    EXPECT_EQ(resp.contentType, c.contentType) << c.name;
    EXPECT_EQ(base64Decode(resp.body).value(), c.body) << c.name;
  }
}

}  // namespace
}  // namespace bv
