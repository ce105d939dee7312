// Voice-track uploads built from the input (a form around MP3 bytes, or a
// raw body) through handleMP3Send on a scratch agent: an error leaves the
// tracks folder exactly as it was, a success stores the uploaded bytes whole
// as that one track, and the track listing reads it.
// max_len: 8192
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "api/control_api.h"
#include "api/mp3_api.h"
#include "api/multipart.h"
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

constexpr char kBoundary[] = "VoiceTrackUpload7MA4YWxk";
constexpr char kOldTrack[] = "the track stored before";

std::string percentEncoded(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The files of a folder with their bytes.
std::map<std::string, std::string> folderFiles(const std::string& dir) {
  std::map<std::string, std::string> out;
  auto [entries, err] = bv::fs::listDir(dir);
  BV_FUZZ_CHECK(!err);
  for (const bv::fs::DirEntry& e : entries) {
    out[e.name] = bv::fs::readFile(bv::fs::joinPath(dir, e.name)).value();
  }
  return out;
}

int64_t trackNumber(const std::string& text) {
  return bv::parseInt64(bv::trimSpace(text)).value_or(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bv::Device device = bvfuzz::scratchDevice();
  static const std::string dataDir = device.settings.config().dataDir;
  static const std::string tracks = bv::tracksFolder(dataDir);
  static const std::string probe = bv::fs::joinPath(bvfuzz::scratchDir(), "probe.mp3");
  bvfuzz::resetDir(tracks);
  BV_FUZZ_CHECK(!bv::fs::writeFile(bv::fs::joinPath(tracks, "track1.mp3"), kOldTrack));
  const std::map<std::string, std::string> before = folderFiles(tracks);

  FuzzedDataProvider in(data, size);
  bool raw = in.ConsumeIntegralInRange(0, 7) == 0;
  bool inQuery = in.ConsumeBool();
  std::string trackText = in.ConsumeBool() ? std::to_string(in.ConsumeIntegralInRange(-2, 102))
                                           : in.ConsumeRandomLengthString(8);
  std::string fieldName = in.ConsumeIntegralInRange(0, 15) == 0 ? "files" : "file";
  std::string filename = in.ConsumeRandomLengthString(16);
  std::string contentType, body, target = "/api/v1/mp3/send";
  if (inQuery) target += "?track=" + percentEncoded(trackText);
  if (raw) {
    contentType = in.ConsumeRandomLengthString(64);
    body = in.ConsumeRemainingBytesAsString();
  } else {
    contentType = std::string("multipart/form-data; boundary=") + kBoundary;
    std::string dash = std::string("--") + kBoundary;
    if (!inQuery) {
      body +=
          dash + "\r\nContent-Disposition: form-data; name=\"track\"\r\n\r\n" + trackText + "\r\n";
    }
    body += dash + "\r\nContent-Disposition: form-data; name=\"" + fieldName + "\"; filename=\"" +
            percentEncoded(filename) + "\"\r\nContent-Type: audio/mpeg\r\n\r\n" +
            in.ConsumeRemainingBytesAsString() + "\r\n" + dash + "--\r\n";
  }

  auto [r, reqErr] = bv::http::newRequest("POST", target, body);
  BV_FUZZ_CHECK(!reqErr);
  r.header.set("Content-Type", contentType);
  bv::http::ReplyCollector rec;
  bv::handleMP3Send(device, rec, r);
  int status = rec.status();
  BV_FUZZ_CHECK(status == 200 || (status >= 400 && status <= 599));

  // What the upload should come to, worked out from the form on its own.
  auto [form, formErr] = bv::multipart::readForm(std::make_unique<bv::http::BytesBody>(body).get(),
                                                 contentType, bv::kMaxUploadBody);
  int64_t track = 0;
  const bv::multipart::FilePart* file = nullptr;
  if (!formErr) {
    const std::string* value = form.value("track");
    track = trackNumber(inQuery ? trackText : value ? *value : "");
    file = form.file("file");
  }
  bool storable = track >= 1 && track <= 100 && file != nullptr && !file->data.empty() &&
                  file->data.size() <= bv::kMaxTrackBytes;
  // Stored only when it may be and it decodes (then the handler has decoded
  // it; a refusal of what may be stored is checked by decoding it here).
  BV_FUZZ_CHECK(status != 200 || storable);
  if (storable && status != 200) {
    BV_FUZZ_CHECK(!bv::fs::writeFile(probe, file->data));
    BV_FUZZ_CHECK(bv::decodeAudio(probe).err);
  }

  std::map<std::string, std::string> after = folderFiles(tracks);
  if (status != 200) {
    BV_FUZZ_CHECK(after == before);
    return 0;
  }
  std::map<std::string, std::string> expected = before;
  expected["track" + std::to_string(track) + ".mp3"] = file->data;
  BV_FUZZ_CHECK(after == expected);

  // The listing reads the new track.
  auto [list, listErr] = bv::http::newRequest("GET", "/api/v1/esp/mp3-tracks", "");
  BV_FUZZ_CHECK(!listErr);
  bv::http::ReplyCollector listed;
  bv::handleMP3Tracks(device, listed, list);
  BV_FUZZ_CHECK(listed.status() == 200);
  auto [listing, listingErr] = bv::json::parse(listed.body());
  BV_FUZZ_CHECK(!listingErr && listing.isObject());
  const bv::json::Value* sizes = listing.find("tracks");
  BV_FUZZ_CHECK(sizes && sizes->isArray() && sizes->asArray().size() == 100);
  BV_FUZZ_CHECK(bv::json::intNumber(&sizes->asArray()[track - 1], -1) ==
                static_cast<int64_t>(file->data.size()));
  return 0;
}
