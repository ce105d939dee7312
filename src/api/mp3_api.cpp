#include "api/mp3_api.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "api/multipart.h"
#include "api/request.h"
#include "audio/decode.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/localtime.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/config.h"
#include "core/application.h"

namespace bv {

namespace {

using json::Value;

// The size of the file in bytes; 0 when it does not exist or cannot be
// examined.
int64_t fileSizeOrZero(const std::string& path) {
  auto [size, err] = fs::fileSize(path);
  return err ? 0 : size;
}

// A form value of the upload: a value in the URL query comes first, then
// the form's text field; "" when neither has one.
std::string uploadValue(const http::Query& query, const multipart::Form& form,
                        const std::string& key) {
  if (auto it = query.find(key); it != query.end() && !it->second.empty()) {
    return it->second.front();
  }
  const std::string* v = form.value(key);
  return v ? *v : "";
}

// Where a copy set aside by a deletion stands among the others: its stamp
// (local time as YYYYMMDDhhmmss) and its number (1, or N of a name taken in
// the same second and ended with ".N").
struct DeletedCopy {
  std::string name;
  std::string stamp;
  int64_t number = 1;
};

// The copy that `name` is when it is one of `track` (the track file's own
// name): track.deleted.STAMP or track.deleted.STAMP.N.
std::optional<DeletedCopy> deletedCopy(std::string_view name, const std::string& track) {
  const std::string prefix = track + ".deleted.";
  if (!hasPrefix(name, prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  std::string_view stamp = rest.substr(0, 14);
  auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (stamp.size() != 14 || !digits(stamp)) return std::nullopt;
  DeletedCopy copy{std::string(name), std::string(stamp)};
  rest.remove_prefix(14);
  if (rest.empty()) return copy;
  // The numbers that moveAside gives: 2 and on.
  if (rest[0] != '.' || !digits(rest.substr(1))) return std::nullopt;
  auto number = parseIntInRange(rest.substr(1), 2, 1'000'000'000);
  if (!number) return std::nullopt;
  copy.number = *number;
  return copy;
}

}  // namespace

std::string trackNamesPath(const std::string& dataDir) {
  return fs::joinPath(dataDir, "track-names.json");
}

Result<TrackNames> loadTrackNames(const std::string& dataDir) {
  TrackNames out;
  auto [data, err] = fs::readFile(trackNamesPath(dataDir));
  if (is(err, errNotExist())) return out;
  if (err) return err;
  auto [v, parseErr] = json::parse(data);
  if (parseErr || !v.isObject()) {
    out.invalid = true;
    return out;
  }
  for (const auto& [key, value] : v.asObject()) {
    if (value.isString()) out.names[key] = value;
  }
  return out;
}

json::Object readTrackNames(const std::string& dataDir) {
  return loadTrackNames(dataDir).valueOr({}).names;
}

Result<std::string> moveAside(const std::string& path, const std::string& aside, int64_t first) {
  // More names than deletions of one track a client can make in a second
  // (each needs an upload before it).
  constexpr int64_t kMaxTries = 1000;
  for (int64_t n = first; n < first + kMaxTries; n++) {
    std::string name = n == 1 ? aside : aside + "." + std::to_string(n);
    auto [moved, err] = fs::renameNoReplace(path, name);
    if (err) return err;
    if (moved) return name;
  }
  return Error::make("rename " + path + ": no free name after " + aside);
}

Result<std::string> setAsideDeleted(const std::string& trackPath, const std::string& stamp,
                                    size_t keep) {
  const std::string dir = fs::dirName(trackPath);
  auto [entries, listErr] = fs::listDir(dir);
  if (listErr) return listErr;
  const std::string track = fs::baseName(trackPath);
  std::vector<DeletedCopy> copies;
  // The new copy's number comes after every copy of its second, so that the
  // numbers of one second keep their order even after the oldest are gone.
  int64_t first = 1;
  for (const fs::DirEntry& e : entries) {
    if (e.isDir) continue;
    std::optional<DeletedCopy> copy = deletedCopy(e.name, track);
    if (!copy) continue;
    if (copy->stamp == stamp) first = std::max(first, copy->number + 1);
    copies.push_back(std::move(*copy));
  }
  auto [aside, moveErr] = moveAside(trackPath, trackPath + ".deleted." + stamp, first);
  if (moveErr) return moveErr;
  // The new copy stays even when a clock set back made its time the oldest.
  if (copies.size() + 1 > keep) {
    std::sort(copies.begin(), copies.end(), [](const DeletedCopy& a, const DeletedCopy& b) {
      return a.stamp != b.stamp ? a.stamp < b.stamp : a.number < b.number;
    });
    for (size_t i = 0; i < copies.size() + 1 - keep; i++) {
      // The track is set aside by now: a copy that cannot go stays for the
      // next deletion to try again.
      if (Error err = fs::removeFile(fs::joinPath(dir, copies[i].name))) {
        logLine("mp3 track: old copy not removed: " + err.message());
      }
    }
  }
  return aside;
}

// ---------------------------------------------------------------- tracks

void handleMP3Send(Device& device, http::ReplyWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "POST")) return;
  auto [form, formErr] =
      multipart::readForm(r.body.get(), r.header.get("Content-Type"), kMaxUploadBody);
  if (formErr) {
    writeError(w, 400, "file too large or invalid multipart form");
    return;
  }
  http::Query query = r.query();
  // A text that is no number reads as 0, never a valid track.
  int64_t track = parseInt64(trimSpace(uploadValue(query, form, "track"))).value_or(0);
  if (!validTrack(track)) {
    writeError(w, 400, "track must be 1..100");
    return;
  }
  const multipart::FilePart* file = form.file("file");
  if (file == nullptr) {
    writeError(w, 400, "file field is required");
    return;
  }
  if (file->data.empty()) {
    writeError(w, 400, "empty or unreadable MP3 file");
    return;
  }
  if (file->data.size() > kMaxTrackBytes) {
    writeError(w, 413, "MP3 file exceeds 500 KB");
    return;
  }

  std::string dataDir = device.app.config().dataDir;
  std::string trackPath = ttsTrackPath(dataDir, track).value();
  // The upload is written as the track's validation file, which takes the
  // track's name only once it decodes: the existing track is replaced by
  // that rename alone, and the validation file never outlives the request.
  std::string validation =
      fs::joinPath(tracksFolder(dataDir), "track" + std::to_string(track) + ".validate.mp3");
  Error invalid;
  Error err = fs::mkdirAll(tracksFolder(dataDir));
  if (!err) {
    err =
        fs::replaceFile(trackPath, file->data,
                        {.temporary = validation, .check = [&invalid](const std::string& written) {
                           invalid = decodeAudio(written).err;
                           return invalid;
                         }});
  }
  if (invalid) {
    writeError(w, 400, "invalid MP3: " + invalid.message());
    return;
  }
  if (err) {
    writeError(w, 500, err.message());
    return;
  }
  replyOK(w, {{"mac", Value::string(uploadValue(query, form, "mac"))},
              {"track", Value::integer(track)},
              {"bytes", Value::integer(static_cast<int64_t>(file->data.size()))}});
}

void handleMP3Play(Device& device, http::ReplyWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "POST")) return;
  std::string mac, file;
  int64_t track = 0;
  if (!readRecordBody(w, r, [&](json::RecordReader& m) {
        m.str("mac", mac);
        m.integer("track", track);
        m.str("file", file);
      })) {
    return;
  }
  if (track != kChimeTrack && !validTrack(track)) {
    writeError(w, 400, "track must be 1..100 or the chime track 254");
    return;
  }
  if (Error inactive = device.app.requireActive()) {
    writeError(w, 409, inactive.message());
    return;
  }
  Config cfg = device.app.config();
  std::string path;
  if (track == kChimeTrack) {
    path = fs::safeJoin(fs::joinPath(cfg.mediaDir, "Chime"), file);
    if (path.empty()) {
      writeError(w, 400, "invalid chime file");
      return;
    }
  } else {
    path = ttsTrackPath(cfg.dataDir, track).value();
  }
  if (Error playErr = device.app.audio().enqueueClip(path, Duration(0))) {
    writeError(w, is(playErr, errVoiceQueueFull()) ? 429 : 400, playErr.message());
    return;
  }
  replyOK(w, {{"mac", Value::string(mac)}, {"track", Value::integer(track)}});
}

void handleMP3Track(Device& device, http::ReplyWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "DELETE")) return;
  int64_t track = parseInt64(r.queryValue("track")).value_or(0);
  if (!validTrack(track)) {
    writeError(w, 400, "track must be 1..100");
    return;
  }
  std::string path = ttsTrackPath(device.app.config().dataDir, track).value();
  auto [exists, statErr] = fs::lexists(path);
  if (statErr || !exists) {
    writeError(w, 404, "track not found");
    return;
  }
  std::string stamp = formatLocalTime(device.app.clock().now(), LocalTimeFormat::kStamp);
  if (auto [aside, err] = setAsideDeleted(path, stamp, kMaxDeletedCopies); err) {
    writeError(w, 500, err.message());
    return;
  }
  replyOK(w, {{"mac", Value::string(r.queryValue("mac"))}, {"track", Value::integer(track)}});
}

void handleMP3Tracks(Device& device, http::ReplyWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "GET")) return;
  std::string dataDir = device.app.config().dataDir;
  json::Array sizes;
  for (int64_t n = 1; n <= kMaxTracks; n++) {
    sizes.push_back(Value::integer(fileSizeOrZero(ttsTrackPath(dataDir, n).value())));
  }
  json::Object o;
  o["mac"] = Value::string(r.queryValue("mac"));
  o["connected"] = Value::boolean(true);
  o["track1_bytes"] = sizes[0];
  o["track2_bytes"] = sizes[1];
  o["tracks"] = Value::array(std::move(sizes));
  o["count"] = Value::integer(kMaxTracks);
  o["max_tracks"] = Value::integer(kMaxTracks);
  o["names"] = Value::object(readTrackNames(dataDir));
  o["error"] = Value::string("");
  writeJSON(w, 200, Value::object(std::move(o)));
}

void handleMP3TrackName(Device& device, http::ReplyWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "POST")) return;
  int64_t trackNo = 0;
  std::string name;
  Error err = decodeRecordBody(r, [&](json::RecordReader& m) {
    m.integer("track_no", trackNo);
    m.str("name", name);
  });
  // The limit counts the bytes as sent, before trimming.
  if (err || !validTrack(trackNo) || name.size() > kMaxTrackNameBytes) {
    writeError(w, 400, "track_no must be 1..100 and name at most 100 characters");
    return;
  }
  std::string dataDir = device.app.config().dataDir;
  // A file that cannot be read now (a scanner or a backup tool may hold it
  // for a moment) still holds every other name: it is not replaced.
  auto [file, readErr] = loadTrackNames(dataDir);
  if (readErr) {
    writeError(w, 500, readErr.message());
    return;
  }
  if (file.invalid) {
    std::string path = trackNamesPath(dataDir);
    auto [aside, asideErr] = moveAside(path, path + ".bad");
    if (asideErr) {
      writeError(w, 500, asideErr.message());
      return;
    }
    logLine("track names: " + path + " holds no JSON object; kept as " + aside);
  }
  json::Object names = std::move(file.names);
  std::string trimmed = trimSpace(name);
  std::string key = std::to_string(trackNo);
  if (trimmed.empty()) {
    names.erase(key);
  } else {
    names[key] = Value::string(trimmed);
  }
  if (Error writeErr =
          writeAtomic(trackNamesPath(dataDir), json::encode(Value::object(std::move(names))))) {
    writeError(w, 500, writeErr.message());
    return;
  }
  replyOK(w, {});
}

// ---------------------------------------------------------------- players

void audioControl(Device& device, http::ReplyWriter& w, http::Request& r, std::string_view action) {
  if (!requireMethod(w, r, "POST")) return;
  std::string mac;
  if (!readRecordBody(w, r, [&](json::RecordReader& m) { m.str("mac", mac); })) {
    return;
  }
  AudioEngine& audio = device.app.audio();
  // Steps that need an active agent answer 409 with the refusal or the
  // player's own error.
  auto whenActive = [&](auto step) {
    if (Error err = device.app.requireActive()) return err;
    return step();
  };
  Error err;
  if (action == "music-stop") {
    audio.StopMusic();
  } else if (action == "music-next") {
    err = whenActive([&] { return audio.Next(); });
  } else if (action == "music-prev") {
    err = whenActive([&] { return audio.Previous(); });
  } else if (action == "music-pause") {
    audio.PauseMusic();
  } else if (action == "voice-stop") {
    audio.StopVoiceAll();
  } else if (action == "voice-pause") {
    audio.PauseVoice();
  } else if (action == "voice-resume") {
    err = whenActive([&] { return audio.ResumeVoice(); });
  } else {
    writeError(w, 501, "unsupported audio action");
    return;
  }
  if (err) {
    writeError(w, 409, err.message());
    return;
  }
  replyOK(w, {{"mac", Value::string(mac)}});
}

void handleMP3Status(Device& device, http::ReplyWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "GET")) return;
  VoiceInfoResult info = device.app.audio().VoiceInfo();
  json::Object o;
  o["playing"] = Value::boolean(info.active && !info.paused);
  o["paused"] = Value::boolean(info.paused);
  o["track"] = Value::integer(info.track);
  o["updated_at"] = Value::integer(unixMillis(device.app.clock().now()));
  writeJSON(w, 200, Value::object(std::move(o)));
}

void handleMP3Volume(Device& device, http::ReplyWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "POST")) return;
  int64_t level = 0;
  if (!readRecordBody(w, r, [&](json::RecordReader& m) { m.integer("level", level); })) {
    return;
  }
  // Voice and duck volumes stay as configured; only the music volume moves.
  Config cfg = device.app.config();
  if (Error err = device.app.setVolumes(cfg.ttsVolume, level, cfg.duckVolume)) {
    writeError(w, 400, err.message());
    return;
  }
  replyOK(w, {{"level", Value::integer(level)}});
}

}  // namespace bv
