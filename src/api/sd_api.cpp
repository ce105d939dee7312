/*
 * Lists the media folder and controls the music and WN2 players that play from it. Names from a
 * request are joined to the media folder with fs::safeJoin, and an empty result is refused before
 * a path reaches the listing or a player. The routes that start playback also require an active
 * agent, while listing, seeking, stopping, status and volume do not ask for it. Player and
 * settings errors are turned into status codes here, and successful commands echo their request
 * members through replyOK.
 */
#include "api/sd_api.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "api/media_index.h"
#include "api/request.h"
#include "audio/decode.h"
#include "base/fs.h"
#include "base/localtime.h"
#include "base/strings.h"
#include "core/media_folders.h"
#include "core/settings.h"
#include "core/status_board.h"
#include "playback/playback.h"

namespace bv {

namespace {

using json::Value;

// Gives clients one separator whichever the request used: "noise\rain.wav" becomes
// "noise/rain.wav".
std::string forwardSlashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

}  // namespace

// ---------------------------------------------------------------- handlers

void handleSDIndex(Device& device, http::ReplyWriter& w, http::Request&) {
  auto [index, err] = scanMediaFolder(device.settings.config().mediaDir);
  if (err) {
    writeError(w, 500, err.message());
    return;
  }
  // Taken once so that built_at and updated_at are equal; the index is scanned anew for each
  // request.
  std::string now = formatLocalTime(device.clock.now(), LocalTimeFormat::kRFC3339);
  json::Object o;
  // The index travels as a string holding JSON text, so a client has to parse that member a second
  // time.
  o["index_json"] = Value::string(encodeMediaIndex(index));
  o["file_count"] = Value::integer(index.fileCount);
  o["folder_count"] = Value::integer(static_cast<int64_t>(index.folders.size()));
  o["built_at"] = Value::string(now);
  o["updated_at"] = Value::string(now);
  writeJSON(w, 200, Value::object(std::move(o)));
}

namespace {

// The magnitude of v as an unsigned number (INT64_MIN included).
uint64_t magnitude(int64_t v) {
  // Negating v itself would overflow for INT64_MIN. In unsigned arithmetic the cast gives 2^63,
  // and 0 minus 2^63 wraps to 2^63, the right magnitude.
  return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// page × limit, 0 when negative, lowered to n when above it; computed
// without overflow.
uint64_t pageOffset(int64_t page, int64_t limit, uint64_t n) {
  // Different signs mean a negative product, hence 0. Two negative values multiply to a positive
  // offset: page -2 with limit -50 gives 100. The zero test also keeps b from being 0 in the
  // division below.
  if (page == 0 || limit == 0 || (page < 0) != (limit < 0)) return 0;
  uint64_t a = magnitude(page), b = magnitude(limit);
  // Dividing avoids a product that could overflow. With n 250 and limit 100, n / b is 2: page 2
  // gives 200, while page 3 is above 2 and gives 250, the end of the list.
  if (a > n / b) return n;
  return std::min(a * b, n);
}

}  // namespace

void handleSDFiles(Device& device, http::ReplyWriter& w, http::Request& r) {
  std::string mediaDir = device.settings.config().mediaDir;
  std::string folder = trimSpace(r.queryValue("folder"));
  std::string dir = mediaDir;
  // A blank folder lists the media folder itself and skips safeJoin, whose empty result stands for
  // a refused path.
  if (!folder.empty()) {
    dir = fs::safeJoin(mediaDir, folder);
    if (dir.empty()) {
      writeError(w, 400, "invalid folder");
      return;
    }
  }
  auto [entries, err] = listMediaEntries(dir);
  if (err) {
    writeError(w, 404, err.message());
    return;
  }
  // Compares the whole trimmed folder, so the white-noise folder is recognised in any ASCII case,
  // but a folder below it lists MP3 files too.
  bool wavOnly = equalFoldAscii(folder, media::kWhiteNoise);
  std::vector<std::string> names;
  json::Array folders;
  for (const fs::DirEntry& e : entries) {
    if (e.isDir) {
      folders.push_back(Value::string(e.name));
    } else if (isAudioFile(e.name, wavOnly ? AudioNames::kWAVOnly : AudioNames::kMP3OrWAV)) {
      names.push_back(e.name);
    }
  }
  // The listing is in byte order already, which also orders the folders.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    // Names that differ only in case compare equal here, and the stable sort leaves them in byte
    // order: "A.mp3" stays before "a.mp3". Paging relies on the same order from one request to the
    // next.
    return asciiLower(a) < asciiLower(b);
  });

  // Pages count from 0. With 120 names and limit 50, page 1 covers 50 to 99 and page 2 covers 100
  // to 119; page 3 has its offset lowered to 120 and returns no files.
  int64_t page = intQuery(r, "page", 0);
  int64_t limit = intQuery(r, "limit", 100);
  uint64_t total = names.size();
  uint64_t offset = pageOffset(page, limit, total);
  uint64_t pageSize = limit >= 1 && limit <= 255 ? static_cast<uint64_t>(limit) : 100;
  // offset is at most total and pageSize at most 255, so the sum cannot wrap.
  uint64_t end = std::min(offset + pageSize, total);

  json::Array files;
  for (uint64_t i = offset; i < end; i++) {
    json::Object f;
    f["name"] = Value::string(names[i]);
    files.push_back(Value::object(std::move(f)));
  }
  json::Object o;
  // The sizes of files and folders are read before the arrays are moved into the reply; after the
  // move they would no longer be reliable.
  o["count"] = Value::integer(static_cast<int64_t>(files.size()));
  o["files"] = Value::array(std::move(files));
  o["total"] = Value::integer(static_cast<int64_t>(total));
  o["offset"] = Value::integer(static_cast<int64_t>(offset));
  o["folder_count"] = Value::integer(static_cast<int64_t>(folders.size()));
  o["folders"] = Value::array(std::move(folders));
  writeJSON(w, 200, Value::object(std::move(o)));
}

void handleSDPlay(Device& device, http::ReplyWriter& w, http::Request& r) {
  std::string mac, filename;
  if (!readRecordBody(w, r, [&](json::RecordReader& m) {
        m.str("mac", mac);
        m.str("filename", filename);
      })) {
    return;
  }
  // Checked after the body, so a malformed request gets 400 even while the agent is inactive.
  if (Error err = device.settings.requireActive()) {
    writeError(w, 409, err.message());
    return;
  }
  std::string path = fs::safeJoin(device.settings.config().mediaDir, filename);
  if (path.empty()) {
    writeError(w, 400, "invalid filename");
    return;
  }
  if (Error err = device.playback.music().playFile(path, MusicRepeat::kOnce, filename)) {
    writeError(w, 400, err.message());
    return;
  }
  // The player got the filename as sent; just the reply has its separators changed.
  replyOK(w, {{"mac", Value::string(mac)}, {"filename", Value::string(forwardSlashes(filename))}});
}

void handleSDAutoplay(Device& device, http::ReplyWriter& w, http::Request& r) {
  std::string mac, folder;
  // Kept as a raw JSON value because it may be text or a number, and so that the reply can return
  // it as it was sent.
  Value mode;
  if (!readRecordBody(w, r, [&](json::RecordReader& m) {
        m.str("mac", mac);
        m.str("folder", folder);
        if (const Value* v = m.member("mode")) mode = *v;
      })) {
    return;
  }
  if (Error err = device.settings.requireActive()) {
    writeError(w, 409, err.message());
    return;
  }
  // "random" in any ASCII case or the number 1 selects random order; other modes play by name.
  bool random = (mode.isString() && equalFoldAscii(mode.asString(), "random")) ||
                json::intNumber(&mode, 0) == 1;
  std::string mediaDir = device.settings.config().mediaDir;
  MusicControl& music = device.playback.music();
  const MusicOrder order = random ? MusicOrder::kRandom : MusicOrder::kByName;
  Error playErr;
  // A blank folder means the whole media folder and needs no join.
  if (trimSpace(folder).empty()) {
    playErr = music.playFolder(mediaDir, order, folder);
  } else {
    std::string path = fs::safeJoin(mediaDir, folder);
    if (path.empty()) {
      writeError(w, 400, "invalid folder");
      return;
    }
    // The ending alone decides between file and folder, in any ASCII case: "noise/Rain.WAV" loops
    // as one file, and order plays no part in it.
    if (hasSuffix(asciiLower(path), ".wav")) {
      playErr = music.playFile(path, MusicRepeat::kLoop, folder);
    } else {
      playErr = music.playFolder(path, order, folder);
    }
  }
  if (playErr) {
    writeError(w, 400, playErr.message());
    return;
  }
  replyOK(w, {{"mac", Value::string(mac)}, {"folder", Value::string(folder)}, {"mode", mode}});
}

void handleSDSeek(Device& device, http::ReplyWriter& w, http::Request& r) {
  int64_t position = 0;
  if (!readRecordBody(w, r, [&](json::RecordReader& m) { m.integer("position", position); })) {
    return;
  }
  // A seek the player refuses is answered with 409, as a conflict with its present state, not as a
  // bad request.
  if (Error err = device.playback.music().seek(position)) {
    writeError(w, 409, err.message());
    return;
  }
  replyOK(w, {{"position", Value::integer(position)}});
}

void handleSDStatus(Device& device, http::ReplyWriter& w, http::Request&) {
  writeJSON(w, 200, device.playback.music().sdStatus(device.settings.config()));
}

void handleWN2Play(Device& device, http::ReplyWriter& w, http::Request& r) {
  // Unlike in handleSDPlay, this comes before the body is read, so an inactive agent answers 409
  // whatever the body holds.
  if (Error err = device.settings.requireActive()) {
    writeError(w, 409, err.message());
    return;
  }
  std::string mac, folder;
  if (!readRecordBody(w, r, [&](json::RecordReader& m) {
        m.str("mac", mac);
        m.str("folder", folder);
      })) {
    return;
  }
  std::string path = fs::safeJoin(device.settings.config().mediaDir, folder);
  // Folders and MP3 files are refused here by their ending, before the player is asked.
  if (path.empty() || !hasSuffix(asciiLower(path), ".wav")) {
    writeError(w, 400, "folder must select a WAV file");
    return;
  }
  // The player gets the name with forward slashes, while the reply below returns folder as sent.
  if (Error err = device.playback.music().playWhiteNoise(path, forwardSlashes(folder))) {
    writeError(w, 400, err.message());
    return;
  }
  replyOK(w, {{"mac", Value::string(mac)}, {"folder", Value::string(folder)}});
}

void handleWN2Stop(Device& device, http::ReplyWriter& w, http::Request& r) {
  std::string mac;
  if (!readRecordBody(w, r, [&](json::RecordReader& m) { m.str("mac", mac); })) {
    return;
  }
  // Needs no active agent, so white noise can also be stopped after the agent was switched off.
  device.playback.music().stopWhiteNoise();
  replyOK(w, {{"mac", Value::string(mac)}});
}

void handleWN2Status(Device& device, http::ReplyWriter& w, http::Request&) {
  writeJSON(w, 200, device.playback.music().wn2Status());
}

void handleWN2Volume(Device& device, http::ReplyWriter& w, http::Request& r) {
  std::string mac;
  int64_t level = 0;
  // Uses decodeRecordBody and not readRecordBody, so that a body that does not decode gets the
  // same message as a level out of range.
  Error err = decodeRecordBody(r, [&](json::RecordReader& m) {
    m.str("mac", mac);
    m.integer("level", level);
  });
  if (err || level < 0 || level > 100) {
    writeError(w, 400, "level must be 0..100");
    return;
  }
  // The level is already known to be in range, so a failure here is answered as the server's own,
  // with 500.
  if (Error setErr = device.settings.setWNVolume(NoiseLayer::kWN2, level)) {
    writeError(w, 500, setErr.message());
    return;
  }
  replyOK(w, {{"mac", Value::string(mac)}, {"level", Value::integer(level)}});
}

void handleWnVolume(Device& device, http::ReplyWriter& w, http::Request& r) {
  int64_t level = 0;
  if (!readRecordBody(w, r, [&](json::RecordReader& m) { m.integer("level", level); })) {
    return;
  }
  // Both ends are allowed: 0 and 100 pass, -1 and 101 are refused. A body that does not decode was
  // answered "invalid JSON" above.
  if (level < 0 || level > 100) {
    writeError(w, 400, "level must be 0..100");
    return;
  }
  // The same setter as for WN2, with the other layer selected, so the two volumes are set
  // separately.
  if (Error err = device.settings.setWNVolume(NoiseLayer::kWN, level)) {
    writeError(w, 500, err.message());
    return;
  }
  replyOK(w, {{"level", Value::integer(level)}});
}

}  // namespace bv
