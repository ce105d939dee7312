// Request envelopes from the server through dispatchBrokerRequest, served by
// a stand-in application that answers as the input says (or by the device
// API of a scratch agent): every answer is a response envelope with the
// request's id, an HTTP status and a Base64 body, and carries what was served.
// max_len: 4096
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/control_api.h"
#include "base/crypto.h"
#include "base/http.h"
#include "base/strings.h"
#include "fuzz_agent.h"
#include "fuzz_support.h"
#include "remote/broker.h"

namespace {

// Paths the server sends, and near misses.
const char* const kPaths[] = {
    "/api/v1/",
    "/api/v1/pc/status",
    "/api/v1/mp3/status",
    "/api/v1/sd/index",
    "/api/v1/sd/files",
    "/api/v1/esp/mp3-tracks",
    "/api/v1/mp3/instant",
    "/api/v1/esp/audio-sched",
    "/api/v1/esp/audio-config",
    "/api/v1/mp3/send",
    "/api/v1/../x",
    "/api/v1/%2e%2e/x",
    "/api/v2/pc/status",
    "/health",
    "",
};

// What the stand-in wrote.
struct Script {
  int status = 0;  // the first status written, 0 for none
  std::string contentType;
  std::string body;
  bool threw = false;
};

// Reads the request as a handler does and checks it against the envelope.
void checkRequest(bv::http::Request& r, const bv::BrokerMessage& env, const std::string& body) {
  std::string method = bv::asciiUpper(env.method);
  BV_FUZZ_CHECK(r.method == (method.empty() ? "GET" : method));
  BV_FUZZ_CHECK(r.header.get("Content-Type") == env.contentType);
  // A '?' or '#' in either part makes the target read as a URL reads it.
  if (env.path.find_first_of("?#") == std::string::npos &&
      env.query.find('#') == std::string::npos) {
    BV_FUZZ_CHECK(r.rawQuery == env.query);
    BV_FUZZ_CHECK(r.path == bv::http::unescapePath(env.path).valueOr({}));
  }
  std::string got;
  char buf[1000];
  for (;;) {
    auto [n, err] = r.body->read(buf, sizeof buf);
    BV_FUZZ_CHECK(!err);
    if (n == 0) break;
    got.append(buf, n);
  }
  BV_FUZZ_CHECK(got == body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  bool device = in.ConsumeBool();
  bv::BrokerMessage env;
  env.type = "request";
  env.id = in.ConsumeRandomLengthString(12);
  env.method = device ? "get" : in.ConsumeRandomLengthString(10);
  env.path = in.PickValueInArray(kPaths) + in.ConsumeRandomLengthString(24);
  env.query = in.ConsumeRandomLengthString(24);
  env.contentType = in.ConsumeRandomLengthString(24);
  std::string body = in.ConsumeRandomLengthString(256);
  bool encoded = in.ConsumeBool();
  env.body = encoded ? bv::base64Encode(body) : body;
  // As the server's JSON text brings it (text that is no UTF-8 is replaced).
  auto [received, receivedErr] = bv::decodeBrokerMessage(env.encode());
  BV_FUZZ_CHECK(!receivedErr);
  env = std::move(received);
  // What the agent reads from it (raw text may be Base64 as well).
  bv::Result<std::string> decoded = bv::base64Decode(env.body);
  bool decodes = !decoded.err;
  const std::string wire = decoded.valueOr({});

  Script script;
  bool served = false;
  bv::http::Handler serve;
  if (device) {
    static bv::Device agent = bvfuzz::scratchDevice();
    serve = [&served](bv::http::ReplyWriter& w, bv::http::Request& r) {
      served = true;
      bv::serveControl(agent, w, r);
    };
  } else {
    serve = [&](bv::http::ReplyWriter& w, bv::http::Request& r) {
      served = true;
      checkRequest(r, env, wire);
      for (int op = 0; op < 16 && in.remaining_bytes() > 0; op++) {
        switch (in.ConsumeIntegralInRange(0, 4)) {
          case 0: {
            int status = in.ConsumeIntegralInRange(100, 599);
            if (script.status == 0) script.status = status;
            w.writeHeader(status);
            break;
          }
          case 1: {
            std::string text(in.ConsumeIntegralInRange<size_t>(0, 3000), 'x');
            if (script.status == 0) script.status = 200;
            script.body += text;
            w.write(text);
            break;
          }
          case 2: {
            std::string value = in.ConsumeRandomLengthString(20);
            w.header().set("Content-Type", value);
            script.contentType = value;
            break;
          }
          case 3:
            w.header().set(in.ConsumeRandomLengthString(10), in.ConsumeRandomLengthString(10));
            script.contentType = w.header().get("Content-Type");
            break;
          case 4:
            script.threw = true;
            throw std::runtime_error("the handler gave up");
        }
      }
    };
  }

  bv::BrokerMessage resp = bv::dispatchBrokerRequest(serve, env);
  BV_FUZZ_CHECK(resp.type == "response" && resp.id == env.id);
  BV_FUZZ_CHECK(resp.method.empty() && resp.path.empty() && resp.query.empty());
  BV_FUZZ_CHECK(resp.status.has_value());
  auto status = bv::parseInt64(*resp.status);
  BV_FUZZ_CHECK(status && *status >= 100 && *status <= 599);
  BV_FUZZ_CHECK(std::to_string(*status) == *resp.status);
  BV_FUZZ_CHECK(!resp.contentType.empty());
  auto [reply, replyErr] = bv::base64Decode(resp.body);
  BV_FUZZ_CHECK(!replyErr);
  // What the websocket sends reads back as the same envelope.
  auto [sent, sentErr] = bv::decodeBrokerMessage(resp.encode());
  BV_FUZZ_CHECK(!sentErr && sent.type == "response" && sent.id == env.id &&
                sent.status == resp.status && sent.body == resp.body);

  bool pathOK = bv::hasPrefix(env.path, "/api/v1/") && env.path.find("..") == std::string::npos;
  if (!decodes || !pathOK) {
    BV_FUZZ_CHECK(!served && *status >= 400 && *status < 500);
    return 0;
  }
  if (!served) {
    // Only a request line that cannot be made is refused before serving.
    BV_FUZZ_CHECK(*status == 400 && reply == "invalid request line");
    return 0;
  }
  if (device) {
    BV_FUZZ_CHECK(*status >= 200);
    return 0;
  }
  if (script.threw) {
    BV_FUZZ_CHECK(*status == 500 && resp.contentType == "text/plain; charset=utf-8");
    BV_FUZZ_CHECK(bv::hasPrefix(reply, "request ") && reply.back() == '\n');
    return 0;
  }
  BV_FUZZ_CHECK(*status == (script.status == 0 ? 200 : script.status));
  BV_FUZZ_CHECK(resp.contentType ==
                (script.contentType.empty() ? "application/json" : script.contentType));
  BV_FUZZ_CHECK(reply == script.body);
  return 0;
}
