/*
 * Exercises the broker's JSON envelopes and the step that turns a request envelope into an HTTP
 * request for a handler and the handler's reply into a response envelope. Encoding and decoding
 * are tested first, on plain messages. The dispatch tests then run envelopes through
 * dispatchBrokerRequest, either against the fixture's stub service over a status board or against
 * a small handler that throws. Bodies travel as Base64 and status as raw JSON text, so
 * expectations decode the first and compare the second as a string.
 */
#include "remote/broker.h"

#include <new>
#include <stdexcept>

#include "base/crypto.h"
#include "base/json.h"
#include "remote/remote_fixture.h"
#include "support/fake_clock.h"

namespace bv {
namespace {

using namespace std::chrono_literals;

TEST(BrokerEnvelope, EncodesInTableOrderOmittingEmptyMembers) {
  BrokerMessage m;
  m.type = "response";
  m.id = "r<1>&";
  m.contentType = "application/json";
  m.body = base64Encode("{}\n");
  // Status holds JSON text, not a string value: "200" is written as the bare number 200, and "{}"
  // in the next message as an object.
  m.status = "200";
  EXPECT_EQ(m.encode(),
            "{\"type\":\"response\",\"id\":\"r\\u003c1\\u003e\\u0026\",\"content_type\":"
            "\"application/json\",\"body\":\"e30K\",\"status\":200}\n");

  // Aggregate order is type, id, method, path, query, content type, body, status; the dispatch
  // cases below rely on the same positions.
  BrokerMessage full{"request", "7", "post", "/api/v1/x", "a=1", "text/plain", "QQ==", "{}"};
  EXPECT_EQ(full.encode(),
            R"({"type":"request","id":"7","method":"post","path":"/api/v1/x","query":"a=1",)"
            R"("content_type":"text/plain","body":"QQ==","status":{}})"
            "\n");

  BrokerMessage bare;
  bare.type = "status";
  EXPECT_EQ(bare.encode(), "{\"type\":\"status\"}\n");
}

TEST(BrokerEnvelope, DecodesLeniently) {
  // The unknown member is skipped, and the status object comes back as its own JSON text, not
  // parsed further.
  auto [m, err] = decodeBrokerMessage(
      R"({"type":"request","id":"a","method":"get","path":"/api/v1/pc/status","query":"q=1",)"
      R"("content_type":"x/y","body":"","status":{"k":1},"unknown":[1,2]})");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(m.type, "request");
  EXPECT_EQ(m.id, "a");
  EXPECT_EQ(m.method, "get");
  EXPECT_EQ(m.query, "q=1");
  EXPECT_EQ(m.contentType, "x/y");
  EXPECT_EQ(m.status, std::optional<std::string>(R"({"k":1})"));
  // Lenient does not mean anything goes: text that isn't JSON, a number where a string belongs, a
  // top-level array and trailing characters after the object are all errors.
  for (const char* bad : {"not json", R"({"type":"request","id":5})", "[1]", R"({"a":1} x)"}) {
    EXPECT_TRUE(decodeBrokerMessage(bad).err) << bad;
  }
  // A JSON null is accepted and leaves the message empty.
  EXPECT_EQ(decodeBrokerMessage("null").value().type, "");
}

using BrokerDispatch = AgentFixture;

TEST_F(BrokerDispatch, TurnsEnvelopesIntoRequestsAndRepliesIntoEnvelopes) {
  bvtest::FakeClock clock(TimePoint{} + 1000h);
  // Must precede build(), which hands this clock to the agent and the idle players. The status
  // record carries the clock's time in updated_at, so expected bodies computed below match the
  // replies only while the time stays put.
  appClock = &clock;
  auto app = build();
  // The service keeps a reference to the board, so app has to outlive agent.
  BrokerService agent = stubService(app.board());
  const std::string statusBody = base64Encode(app.board().status().toJSON() + "\n");
  const std::string plain = "text/plain; charset=utf-8";
  struct Case {
    std::string name;
    BrokerMessage req;
    int status;
    std::string contentType;
    // The text shows who answered a 404: "route not found" without a newline comes from the
    // dispatcher, "unsupported PC agent endpoint\n" from the stub. The size limit counts decoded
    // bytes: 4194304 and 4194305 bytes both encode to 5592408 Base64 characters, yet only the
    // first passes. The lower-case post gets "invalid JSON\n" only if the method was upper-cased,
    // since the stub compares it with "POST".
    std::string body;  // decoded
  } cases[] = {
      {"status",
       {"request", "1", "GET", "/api/v1/pc/status", "", "", "", {}},
       200,
       "application/json",
       app.board().status().toJSON() + "\n"},
      {"empty method is GET",
       {"request", "2", "", "/api/v1/pc/status", "", "", "", {}},
       200,
       "application/json",
       app.board().status().toJSON() + "\n"},
      {"lower-case method",
       {"request", "3", "get", "/api/v1/pc/status", "", "", "", {}},
       200,
       "application/json",
       app.board().status().toJSON() + "\n"},
      {"lower-case post reaches a POST route",
       {"request", "4", "post", "/api/v1/mp3/stop", "", "", "", {}},
       400,
       plain,
       "invalid JSON\n"},
      {"query",
       {"request", "5", "GET", "/api/v1/pc/status", "mac=1", "", "", {}},
       200,
       "application/json",
       app.board().status().toJSON() + "\n"},
      {"escaped path",
       {"request", "6", "GET", "/api/v1/pc%2Fstatus", "", "", "", {}},
       200,
       "application/json",
       app.board().status().toJSON() + "\n"},
      {"body of the largest size",
       {"request",
        "7",
        "GET",
        "/api/v1/pc/status",
        "",
        "",
        base64Encode(std::string(4194304, 'x')),
        {}},
       200,
       "application/json",
       app.board().status().toJSON() + "\n"},
      {"body one byte too large",
       {"request",
        "8",
        "GET",
        "/api/v1/pc/status",
        "",
        "",
        base64Encode(std::string(4194305, 'x')),
        {}},
       400,
       plain,
       "invalid or oversized request body"},
      {"body not Base64",
       {"request", "9", "GET", "/api/v1/pc/status", "", "", "!!!!", {}},
       400,
       plain,
       "invalid or oversized request body"},
      {"two dots in a name",
       {"request", "10", "GET", "/api/v1/sd/a..b", "", "", "", {}},
       404,
       plain,
       "route not found"},
      {"dot-dot path",
       {"request", "11", "GET", "/api/v1/../v1/pc/status", "", "", "", {}},
       404,
       plain,
       "route not found"},
      {"outside the API",
       {"request", "12", "GET", "/health", "", "", "", {}},
       404,
       plain,
       "route not found"},
      {"unknown route",
       {"request", "", "GET", "/api/v1/nope", "", "", "", {}},
       404,
       plain,
       "unsupported PC agent endpoint\n"},
  };
  for (const auto& c : cases) {
    BrokerMessage resp = dispatchBrokerRequest(agent.serve, c.req);
    EXPECT_EQ(resp.type, "response") << c.name;
    // Replies are matched to requests by id, so refusals made before the handler runs must echo it
    // too.
    EXPECT_EQ(resp.id, c.req.id) << c.name;
    EXPECT_EQ(resp.method, "") << c.name;
    EXPECT_EQ(resp.path, "") << c.name;
    EXPECT_EQ(resp.status, std::optional<std::string>(std::to_string(c.status))) << c.name;
    EXPECT_EQ(resp.contentType, c.contentType) << c.name;
    EXPECT_EQ(base64Decode(resp.body).value(), c.body) << c.name;
  }
  // A request without id is answered without id.
  BrokerMessage noID{"request", "", "GET", "/api/v1/pc/status", "", "", "", {}};
  EXPECT_EQ(dispatchBrokerRequest(agent.serve, noID).encode().find("\"id\""), std::string::npos);
}

// A space in the method or the query would split the request line into extra parts, so both get
// 400.
TEST_F(BrokerDispatch, RequestLinesThatCannotBeFormedAreNotServed) {
  auto app = build();
  BrokerService agent = stubService(app.board());
  BrokerMessage bad{"request", "1", "GE T", "/api/v1/pc/status", "", "", "", {}};
  BrokerMessage resp = dispatchBrokerRequest(agent.serve, bad);
  EXPECT_EQ(resp.status, std::optional<std::string>("400"));
  BrokerMessage space{"request", "1", "GET", "/api/v1/pc/status", "a b", "", "", {}};
  EXPECT_EQ(dispatchBrokerRequest(agent.serve, space).status, std::optional<std::string>("400"));
}

TEST(BrokerBoundary, AHandlerThatThrowsAnswers500AndTheNextRequestIsServed) {
  int served = 0;
  http::Handler serve = [&served](http::ReplyWriter& w, http::Request& r) {
    if (r.path == "/api/v1/throw") {
      // Written before the throw to show that partial output is dropped: the 500 body expected
      // below holds only the error text.
      w.write("half a reply");
      throw std::runtime_error("the library gave up");
    }
    if (r.path == "/api/v1/alloc") throw std::bad_alloc();
    // Reached only by requests that don't throw, so the final count of 1 shows the third request
    // got through after two failures.
    served++;
    w.write("{}");
  };
  // The failure is also logged to stderr; capture spans all three calls and ends before the
  // checks.
  testing::internal::CaptureStderr();
  BrokerMessage boom =
      dispatchBrokerRequest(serve, {"request", "1", "GET", "/api/v1/throw", "", "", "", {}});
  BrokerMessage oom =
      dispatchBrokerRequest(serve, {"request", "2", "POST", "/api/v1/alloc", "", "", "", {}});
  BrokerMessage next =
      dispatchBrokerRequest(serve, {"request", "3", "GET", "/api/v1/ok", "", "", "", {}});
  std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(boom.id, "1");
  EXPECT_EQ(boom.status, std::optional<std::string>("500"));
  EXPECT_EQ(boom.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(base64Decode(boom.body).value(),
            "request GET /api/v1/throw failed: the library gave up\n");
  // std::bad_alloc is reported as "out of memory", whereas other exceptions contribute their
  // what() text.
  EXPECT_EQ(base64Decode(oom.body).value(), "request POST /api/v1/alloc failed: out of memory\n");
  // The handler never sets a status, so 200 is the default for a reply that only writes a body.
  EXPECT_EQ(next.status, std::optional<std::string>("200"));
  EXPECT_EQ(base64Decode(next.body).value(), "{}");
  EXPECT_EQ(served, 1);
  EXPECT_NE(log.find("request GET /api/v1/throw failed: the library gave up"), std::string::npos);
}

}  // namespace
}  // namespace bv
