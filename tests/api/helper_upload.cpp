// A mode of the test helper that changes an agent's stored state the way
// the server does, again and again until killed (or for at most 30
// seconds), printing "saving" before the first change and "saved" after
// each. It builds a switched-off agent over the configuration at
// CONFIG_PATH and exits 1 with the error on the first failure.
//
// track-upload-loop CONFIG_PATH TRACK NAME_PREFIX FILE...: uploads the
// files in turn as voice track TRACK through the device API (mp3/send),
// each followed by naming the track NAME_PREFIX and the file's index
// (esp/mp3-track-name); "saved" after the name.
#include <chrono>
#include <cstdio>
#include <memory>

#include "api/control_api.h"
#include "base/fs.h"
#include "base/http.h"
#include "support/helper.h"
#include "support/helper_agent.h"

namespace {

// Serves one device-API request; false after printing the reply when it is
// not a 200.
bool serveOK(bvtest::TestAgent& app, const std::string& target, std::string body,
             const std::string& contentType) {
  auto [r, err] = bv::http::newRequest("POST", target, std::move(body));
  if (err) {
    std::fprintf(stderr, "%s: %s\n", target.c_str(), err.message().c_str());
    return false;
  }
  r.header.set("Content-Type", contentType);
  bv::http::ReplyCollector reply;
  bv::Device device{app.settings(), app.board(), app.playback(), app.clock()};
  bv::serveControl(device, reply, r);
  if (reply.status() != 200) {
    std::fprintf(stderr, "%s: %d %s\n", target.c_str(), reply.status(), reply.body().c_str());
    return false;
  }
  return true;
}

int trackUploadLoop(const std::vector<std::string>& args) {
  if (args.size() < 4) {
    std::fprintf(stderr, "usage: track-upload-loop CONFIG_PATH TRACK NAME_PREFIX FILE...\n");
    return 64;
  }
  const std::string& track = args[1];
  const std::string& prefix = args[2];
  std::vector<std::string> uploads;
  for (size_t i = 3; i < args.size(); ++i) {
    auto [bytes, err] = bv::fs::readFile(args[i]);
    if (err) {
      std::fprintf(stderr, "read: %s\n", err.message().c_str());
      return 1;
    }
    uploads.push_back(std::move(bytes));
  }
  bvtest::TestAgent app = bvtest::switchedOffAgent(args[0]);
  if (!app) return 1;
  const std::string boundary = "bv-upload-loop-boundary";
  bvtest::say("saving");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (size_t i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
    const size_t which = i % uploads.size();
    std::string form = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"track\"\r\n\r\n" + track +
                       "\r\n--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; "
                       "filename=\"voice.mp3\"\r\nContent-Type: audio/mpeg\r\n\r\n" +
                       uploads[which] + "\r\n--" + boundary + "--\r\n";
    if (!serveOK(app, "/api/v1/mp3/send", std::move(form),
                 "multipart/form-data; boundary=" + boundary)) {
      return 1;
    }
    std::string name =
        R"({"track_no":)" + track + R"(,"name":")" + prefix + std::to_string(which) + R"("})";
    if (!serveOK(app, "/api/v1/esp/mp3-track-name", std::move(name), "application/json")) {
      return 1;
    }
    bvtest::say("saved");
  }
  return 0;
}

}  // namespace

BV_HELPER_MODE("track-upload-loop", trackUploadLoop);
