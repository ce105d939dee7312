// The local service simulator drives a real agent process, as the README
// shows: the agent enrols with the simulator over TLS, connects its broker
// websocket, and requests sent to the simulator's loopback port reach it
// (an upload, a play, the schedule).
//
// The agent trusts the system's CA store only. The test gives the agent a
// private view of that store: it runs the agent in a mount namespace of its
// own (unshare, as root) with the simulator's CA certificate mounted over
// the system bundle. ALSA's own configuration sends the agent's sound
// through a pipe that keeps real time into a raw PCM file.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/http.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/config.h"
#include "gtest/gtest.h"
#include "remote/http_client.h"
#include "support/fixtures.h"
#include "support/tempdir.h"

namespace bv {
namespace {

using namespace std::chrono_literals;
using bvtest::Child;

constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

struct Got {
  int status = 0;
  std::string body;
};

// The simulator's per-run token, which every request to its loopback port
// carries.
std::string simulatorToken;

Got httpCall(const std::string& method, const std::string& url, const std::string& body = "",
             const std::string& contentType = "") {
  HttpClient client;
  client.timeout = 30s;
  http::Headers h;
  if (!contentType.empty()) h.set("Content-Type", contentType);
  h.set("X-Simulator-Token", simulatorToken);
  auto [res, err] = httpDo(Context(), client, method, url, h, body, 8 << 20);
  if (err) return {0, err.message()};
  return {res.status, res.body};
}

// The number after `prefix` on a line of the simulator's output, or 0.
int portAfter(const std::string& out, const std::string& prefix) {
  size_t at = out.find(prefix);
  if (at == std::string::npos) return 0;
  size_t start = at + prefix.size();
  size_t end = out.find_first_not_of("0123456789", start);
  std::string_view digits = std::string_view(out).substr(start, end - start);
  return static_cast<int>(parseIntInRange(digits, 1, 65535).value_or(0));
}

// Polls until pred() holds or the time is up.
template <class Pred>
bool eventually(std::chrono::milliseconds limit, Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

int peakOfRawPcm(const std::string& pcm) {
  int peak = 0;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    auto s =
        static_cast<int16_t>(static_cast<uint8_t>(pcm[i]) | static_cast<uint8_t>(pcm[i + 1]) << 8);
    peak = std::max(peak, std::abs(static_cast<int>(s)));
  }
  return peak;
}

bool privateMountsAvailable() {
  if (::geteuid() != 0 || !bvtest::exists(kUnshare)) return false;
  return bvtest::run(kUnshare, {"-m", "true"}).exitCode == 0;
}

TEST(SimulatorEndToEnd, EnrolActivateUploadPlayStatus) {
  if (!privateMountsAvailable()) {
    GTEST_SKIP() << "needs root and unshare -m to give the agent a private CA store";
  }
  bvtest::TempDir dir;
  Child sim(BV_SIMULATOR_EXE,
            {"--https-port", "0", "--http-port", "0", "--pki-dir", dir.file("pki")});
  int tlsPort = 0, apiPort = 0;
  ASSERT_TRUE(eventually(20s, [&] {
    std::string out = sim.outSoFar();
    tlsPort = portAfter(out, "server origin https://localhost:");
    apiPort = portAfter(out, "device API http://127.0.0.1:");
    size_t token = out.find("API token ");
    if (token != std::string::npos) simulatorToken = out.substr(token + 10, 32);
    return (tlsPort > 0 && apiPort > 0 && simulatorToken.size() == 32) || !sim.running();
  }));
  ASSERT_TRUE(sim.running()) << sim.errSoFar();
  std::string api = "http://127.0.0.1:" + std::to_string(apiPort) + "/api/v1/";

  // No agent yet: the simulator says so.
  Got none = httpCall("GET", api + "pc/status");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, "no agent is connected to the simulator\n");

  // ALSA's configuration: the default device writes raw PCM into a pipe
  // that takes it at 176,400 bytes a second.
  std::string pcm = dir.file("out.raw");
  bvtest::writeAll(
      dir.file("pace.sh"),
      "out=$1\n: > \"$out\"\nwhile :; do\n"
      "  n=$(dd bs=17640 count=1 iflag=fullblock status=none | tee -a \"$out\" | wc -c)\n"
      "  [ \"$n\" -gt 0 ] || break\n  sleep 0.1\ndone\n");
  bvtest::writeAll(dir.file("asound.conf"),
                   "pcm.!default {\n  type file\n  slave.pcm { type null }\n"
                   "  file \"|exec /bin/sh " +
                       dir.file("pace.sh") + " " + pcm + "\"\n  format \"raw\"\n}\n");
  std::string config = dir.file("agent/config.dpapi");
  Child agent(kUnshare,
              {"-m", "/bin/sh", "-c",
               "mount --bind \"$0\" " + std::string(kSystemBundle) + " && exec \"$@\"",
               dir.file("pki/ca.pem"), BV_AGENT_EXE, "--config", config, "--server",
               "https://localhost:" + std::to_string(tlsPort)},
              {"ALSA_CONFIG_PATH=" + dir.file("asound.conf")});

  // Enrolment, then the broker websocket: requests reach the agent.
  Got status;
  ASSERT_TRUE(eventually(30s,
                         [&] {
                           status = httpCall("GET", api + "pc/status");
                           return status.status == 200 || !agent.running();
                         }))
      << status.body << "\nagent:\n"
      << agent.errSoFar() << "\nsimulator:\n"
      << sim.errSoFar();
  ASSERT_TRUE(agent.running()) << "the agent ended (another agent holding the machine-wide "
                                  "instance lock ends it silently):\n"
                               << agent.errSoFar();
  EXPECT_NE(status.body.find(R"("active":false,"connected":true,"error":"")"), std::string::npos)
      << status.body;

  auto [cfgBound, cfgErr] = loadConfig(config);
  auto& cfg = cfgBound;  // a plain variable: lambdas capture it
  ASSERT_FALSE(cfgErr) << cfgErr.message();
  EXPECT_TRUE(isDeviceNumber(cfg.deviceNumber)) << cfg.deviceNumber;
  Got agents = httpCall("GET", "http://127.0.0.1:" + std::to_string(apiPort) + "/simulator/agents");
  EXPECT_NE(agents.body.find(R"("agent_id":")" + cfg.agentID +
                             R"(","connected":true,"device_number":")" + cfg.deviceNumber + "\""),
            std::string::npos)
      << agents.body;

  Got active = httpCall("POST", api + "pc/active", R"({"active":true})", "application/json");
  ASSERT_EQ(active.status, 200) << active.body;

  std::string mp3 = bvtest::readAll(bvtest::fixture("speech-44100-stereo.mp3"));
  const std::string boundary = "simulatorTestBoundary";
  std::string form = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"track\"\r\n\r\n3\r\n--" +
                     boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.mp3\"\r\n"
                     "Content-Type: audio/mpeg\r\n\r\n" +
                     mp3 + "\r\n--" + boundary + "--\r\n";
  Got upload =
      httpCall("POST", api + "mp3/send", form, "multipart/form-data; boundary=" + boundary);
  ASSERT_EQ(upload.status, 200) << upload.body;
  EXPECT_EQ(bvtest::readAll(dir.file("agent/data/tracks/track3.mp3")), mp3);

  Got play = httpCall("POST", api + "mp3/play-track", R"({"mac":"e2e","track":3})");
  ASSERT_EQ(play.status, 200) << play.body;
  EXPECT_TRUE(eventually(10s, [&] {
    status = httpCall("GET", api + "pc/status");
    return status.body.find(R"("voice":true,"active":true,"connected":true)") != std::string::npos;
  })) << status.body;
  // The announcement reached the sound output.
  EXPECT_TRUE(eventually(10s, [&] { return peakOfRawPcm(bvtest::readAll(pcm)) > 4000; }))
      << agent.errSoFar();

  // The schedule goes to the agent and back, as the page and the demo send
  // it: track 3 at 08:30 Korea time every day. The agent stores it with
  // `mac` emptied and answers a GET with `mac`, `tv` and `now` added.
  const std::string block =
      R"({"after_play":0,"items":[{"track":3,"type":0}],"start_hour":8,"start_min":30,)"
      R"("weekdays":127})";
  Got posted =
      httpCall("POST", api + "esp/audio-sched",
               R"({"enable":true,"mac":"e2e","blocks":[)" + block + "]}", "application/json");
  EXPECT_EQ(posted.status, 200) << posted.body;
  EXPECT_EQ(posted.body, R"({"count":1,"mac":"e2e","status":"ok"})"
                         "\n");
  const std::string stored = R"({"blocks":[)" + block + R"(],"enable":true,"mac":"")";
  EXPECT_EQ(bvtest::readAll(dir.file("agent/data/audio-schedule.json")), stored + "}");
  Got schedule = httpCall("GET", api + "esp/audio-sched");
  EXPECT_EQ(schedule.status, 200);
  EXPECT_EQ(schedule.body.rfind(stored, 0), 0u) << schedule.body;
  EXPECT_NE(schedule.body.find(R"("tv":1)"), std::string::npos) << schedule.body;
  // A refused schedule comes back with the agent's status and text, and
  // the stored one stays.
  Got refused = httpCall("POST", api + "esp/audio-sched", R"({"blocks":{}})", "application/json");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "blocks must be an array\n");
  EXPECT_EQ(bvtest::readAll(dir.file("agent/data/audio-schedule.json")), stored + "}");

  agent.signal(SIGTERM);
  bvtest::ProcessResult agentEnd = agent.wait();
  EXPECT_EQ(agentEnd.exitCode, 0) << agentEnd.err;
  // The enrolled run's log file never holds the installation secret.
  std::string log = bvtest::readAll(dir.file("agent/data/agent.log"));
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log.find(cfg.token), std::string::npos);
  EXPECT_TRUE(eventually(5s, [&] {
    return sim.errSoFar().find(cfg.deviceNumber + " closed the connection (code 1000)") !=
           std::string::npos;
  })) << sim.errSoFar();
  sim.signal(SIGTERM);
  EXPECT_EQ(sim.wait().exitCode, 0);

  // A simulator started again keeps its certificates and gives the
  // installation the same number; another secret for it is refused.
  Child again(BV_SIMULATOR_EXE,
              {"--https-port", "0", "--http-port", "0", "--pki-dir", dir.file("pki")});
  ASSERT_TRUE(eventually(20s, [&] {
    tlsPort = portAfter(again.outSoFar(), "server origin https://localhost:");
    return tlsPort > 0 || !again.running();
  })) << again.errSoFar();
  EXPECT_NE(again.outSoFar().find("kept from an earlier run"), std::string::npos);
  HttpClient client;
  client.rootsPem = bvtest::readAll(dir.file("pki/ca.pem"));
  client.timeout = 30s;
  http::Headers header;
  header.set("Content-Type", "application/json");
  auto enrol = [&](const std::string& secret) {
    std::string body =
        R"({"installation_id":")" + cfg.agentID + R"(","name":"pc","secret":")" + secret + R"("})";
    auto [res, err] =
        httpDo(Context(), client, "POST",
               "https://localhost:" + std::to_string(tlsPort) + "/api/v1/pc/bootstrap", header,
               body, 1 << 20);
    EXPECT_FALSE(err) << err.message();
    return res;
  };
  HttpResponse same = enrol(cfg.token);
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.body, R"({"data":{"agent_id":")" + cfg.agentID + R"(","device_number":")" +
                           cfg.deviceNumber + R"(","registered":true},"success":true})" + "\n");
  HttpResponse other = enrol(std::string(64, 'f'));
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, R"({"error":"PC 설치 인증 실패: 기존 식별정보를 확인하세요"})"
                        "\n");
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait().exitCode, 0);
}

}  // namespace
}  // namespace bv
