// Instant-broadcast request bodies from the input, through the route with
// the real decoders or through queueInstant with stand-in decoders: a body
// is queued only within the request's limits (else a 4xx reply), and the
// block decodes chimes, framing tracks and files in order within a budget
// that shrinks by each clip.
// max_len: 16384
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "api/control_api.h"
#include "api/instant_api.h"
#include "audio/audio.h"
#include "audio/decode.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/json.h"
#include "base/strings.h"
#include "core/voice_tracks.h"
#include "fuzz_agent.h"
#include "fuzz_support.h"
#include "support/agent_parts.h"

namespace {

using bv::json::Value;

// Silent MPEG-1 layer III frames (32 kbit/s, 44,100 Hz, mono): the framing
// voice tracks 3, 4 and 5 of the scratch agent.
std::string silentMP3() {
  std::string frame(104, '\0');
  frame[0] = '\xFF';
  frame[1] = '\xFB';
  frame[2] = '\x10';
  frame[3] = '\xC0';
  std::string out;
  for (int i = 0; i < 12; i++) out += frame;
  return out;
}

bv::Device& agent() {
  static bv::Device device = [] {
    bv::Device d = bvfuzz::scratchDevice();
    std::string dataDir = d.settings.config().dataDir;
    BV_FUZZ_CHECK(!bv::fs::mkdirAll(bv::tracksFolder(dataDir)));
    for (int64_t track : {3, 4, 5}) {
      BV_FUZZ_CHECK(!bv::fs::writeFile(bv::ttsTrackPath(dataDir, track).value(), silentMP3()));
      BV_FUZZ_CHECK(!bv::decodeAudio(bv::ttsTrackPath(dataDir, track).value()).err);
    }
    return d;
  }();
  return device;
}

// What an accepted body must be, read on its own: one object of the known
// members, within the documented limits.
void checkAccepted(std::string_view body, const bv::InstantRequest& req) {
  BV_FUZZ_CHECK(body.size() <= bv::kInstantBodyLimit);
  auto [v, err] = bv::json::parse(body);
  BV_FUZZ_CHECK(!err && v.isObject());
  static const std::set<std::string> kKnown = {"mac",         "times",     "gap_ds",
                                               "start_chime", "end_chime", "files"};
  for (const auto& [key, value] : v.asObject()) {
    BV_FUZZ_CHECK(kKnown.count(bv::asciiLower(key)) == 1);
  }
  BV_FUZZ_CHECK(!bv::trimSpace(req.mac).empty());
  BV_FUZZ_CHECK(req.times >= 1 && req.times <= 5);
  BV_FUZZ_CHECK(req.gapDS && *req.gapDS >= 0 && *req.gapDS <= 100);
  BV_FUZZ_CHECK(req.files.size() >= 1 && req.files.size() <= bv::kInstantMaxFiles);
  for (const std::string& f : req.files) {
    BV_FUZZ_CHECK(!f.empty() && f.size() <= bv::kInstantMaxFileBytes);
  }
  for (const std::string* chime : {&req.startChime, &req.endChime}) {
    BV_FUZZ_CHECK(chime->size() <= bv::kInstantMaxChimeBytes);
    BV_FUZZ_CHECK(chime->find('\0') == std::string::npos);
  }
  size_t items = req.files.size() + 2 + !req.startChime.empty() + !req.endChime.empty();
  BV_FUZZ_CHECK(items <= bv::kInstantMaxItems);
}

// The route with the real decoders.
void throughRoute(std::string_view body) {
  bv::Device& device = agent();
  auto [r, reqErr] = bv::http::newRequest("POST", "/api/v1/mp3/instant", std::string(body));
  BV_FUZZ_CHECK(!reqErr);
  r.header.set("Content-Type", "application/json");
  bv::http::ReplyCollector rec;
  bv::handleMP3InstantPost(device, rec, r);
  device.playback.stopAll();
  int status = rec.status();
  auto [req, parseErr] = bv::parseInstantRequest(body);
  bool valid = !parseErr && !bv::validateInstant(req);
  if (status != 202) {
    // The agent is on and its queue emptied after every input: only the
    // request itself can be refused.
    BV_FUZZ_CHECK(status == 400 || status == 413);
    BV_FUZZ_CHECK(!rec.body().empty() && rec.body().back() == '\n');
    if (valid) {
      // Refused after its checks: some file does not decode in the budget.
      bool allDecode = true;
      for (const std::string& f : req.files) {
        allDecode = allDecode && !bv::decodeInstantMP3(f, bv::kInstantJobMaxBytes).err;
      }
      BV_FUZZ_CHECK(!allDecode || !req.startChime.empty() || !req.endChime.empty());
    }
    return;
  }
  BV_FUZZ_CHECK(valid);
  checkAccepted(body, req);
  auto [reply, replyErr] = bv::json::parse(rec.body());
  BV_FUZZ_CHECK(!replyErr && reply.isObject());
  const Value* mac = reply.find("mac");
  const Value* word = reply.find("status");
  BV_FUZZ_CHECK(mac && mac->isString() && mac->asString() == req.mac);
  BV_FUZZ_CHECK(word && word->isString() && word->asString() == "queued");
  for (const std::string& f : req.files) {
    BV_FUZZ_CHECK(!bv::decodeInstantMP3(f, bv::kInstantJobMaxBytes).err);
  }
}

// One call of a stand-in decoder.
struct Call {
  std::string what;  // a path, or "file:" and the clip's name
  std::string data;
  int64_t budget;
};

void throughStandIns(std::string_view body) {
  auto [req, parseErr] = bv::parseInstantRequest(body);
  if (parseErr || bv::validateInstant(req)) return;
  checkAccepted(body, req);
  bv::Device& device = agent();
  std::vector<Call> calls;
  auto clip = [](std::string name, size_t frames) {
    auto c = std::make_shared<bv::AudioClip>();
    c->name = std::move(name);
    c->samples.resize(frames);
    return bv::ClipRef(c);
  };
  bv::InstantDecoders decoders{
      [&](const std::string& path, int64_t budget) -> bv::Result<bv::ClipRef> {
        calls.push_back({path, "", budget});
        return clip(path, 1 + calls.size());
      },
      [&](std::string_view mp3, int64_t budget, std::string name) -> bv::Result<bv::ClipRef> {
        calls.push_back({"file:" + name, std::string(mp3), budget});
        return clip(name, 1 + calls.size());
      }};
  bv::Error err = bv::queueInstant(device, req, decoders);
  device.playback.stopAll();

  bv::Config cfg = device.settings.config();
  std::string chimes = bv::fs::joinPath(cfg.mediaDir, bv::kChimeFolder);
  std::vector<Call> want;
  for (const std::string* chime : {&req.startChime, &req.endChime}) {
    if (!chime->empty()) want.push_back({bv::fs::safeJoin(chimes, *chime), "", 0});
  }
  for (int64_t track : {int64_t{3}, int64_t{4}, int64_t{5}}) {
    if (track == 4 && req.times <= 1) continue;
    want.push_back({bv::ttsTrackPath(cfg.dataDir, track).value(), "", 0});
  }
  for (size_t i = 0; i < req.files.size(); i++) {
    want.push_back({"file:instant-" + std::to_string(i + 1) + ".mp3", req.files[i], 0});
  }
  // The stand-ins never fail: only a chime name that makes no path stops it.
  if (err) {
    BV_FUZZ_CHECK(bv::hasPrefix(err.message(), "start_chime: ") ||
                  bv::hasPrefix(err.message(), "end_chime: "));
  } else {
    BV_FUZZ_CHECK(calls.size() == want.size());
  }
  BV_FUZZ_CHECK(calls.size() <= want.size());
  for (size_t i = 0; i < calls.size(); i++) {
    BV_FUZZ_CHECK(calls[i].what == want[i].what && calls[i].data == want[i].data);
    // Each clip is paid for before the next is asked: 16 bytes a frame.
    if (i > 0) BV_FUZZ_CHECK(calls[i].budget == calls[i - 1].budget - 16 * int64_t(1 + i));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view body = bvfuzz::bytesOf(data + 1, size - 1);
  if (data[0] & 1) {
    throughStandIns(body);
  } else {
    throughRoute(body);
  }
  return 0;
}
