#include "api/voice_track_store.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "audio/decode.h"
#include "base/fs.h"
#include "base/localtime.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/config.h"

namespace bv {

namespace {

using json::Value;

// The size of the file in bytes; 0 when it does not exist or cannot be
// examined.
int64_t fileSizeOrZero(const std::string& path) {
  auto [size, err] = fs::fileSize(path);
  return err ? 0 : size;
}

// Moves the file at path to the name `aside` (when `first` is 1), or to the
// first of aside.N, aside.N+1, … (N = `first`, at least 2) that is free: a
// file set aside earlier is never replaced. The name used.
Result<std::string> moveAside(const std::string& path, const std::string& aside,
                              int64_t first = 1) {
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

// Sets the track file at `trackPath` aside as a copy of a deletion at `stamp`
// (local time as YYYYMMDDhhmmss): trackPath.deleted.STAMP, or with ".N" after
// it, N above the number of every copy of that second. Then removes the
// oldest copies of the track until `keep` are left, never the new one (even
// when a clock set back gave it the oldest time). Oldest means the earliest
// time in the name, then the lower number: the names record when each
// deletion happened, while a file's modification time is that of its
// upload. Names that are no such copy are left alone; a copy that cannot be
// removed is logged. The name used.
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

}  // namespace

const Error& errTrackEmpty() {
  static const Error err = Error::make("empty or unreadable MP3 file");
  return err;
}

const Error& errTrackTooLarge() {
  static const Error err = Error::make("MP3 file exceeds 500 KB");
  return err;
}

const Error& errTrackUndecodable() {
  static const Error err = Error::make("invalid MP3");
  return err;
}

const Error& errTrackNotFound() {
  static const Error err = Error::make("track not found");
  return err;
}

VoiceTrackStore::VoiceTrackStore(std::string dataDir) : dataDir_(std::move(dataDir)) {}

std::string VoiceTrackStore::namesPath() const {
  return fs::joinPath(dataDir_, "track-names.json");
}

Error VoiceTrackStore::save(const TrackUpload& upload) const {
  auto [trackPath, pathErr] = ttsTrackPath(dataDir_, upload.track);
  if (pathErr) return pathErr;
  if (upload.bytes.empty()) return errTrackEmpty();
  if (upload.bytes.size() > kMaxTrackBytes) return errTrackTooLarge();
  const std::string folder = tracksFolder(dataDir_);
  std::string validation =
      fs::joinPath(folder, "track" + std::to_string(upload.track) + ".validate.mp3");
  if (Error err = fs::mkdirAll(folder)) return err;
  Error invalid;
  Error err =
      fs::replaceFile(trackPath, upload.bytes,
                      {.temporary = validation, .check = [&invalid](const std::string& written) {
                         invalid = decodeAudio(written).err;
                         return invalid;
                       }});
  if (invalid) {
    return Error::withCauses("invalid MP3: " + invalid.message(), {errTrackUndecodable(), invalid});
  }
  return err;
}

Error VoiceTrackStore::remove(int64_t track, TimePoint at) const {
  auto [path, pathErr] = ttsTrackPath(dataDir_, track);
  if (pathErr) return pathErr;
  auto [exists, statErr] = fs::lexists(path);
  if (statErr || !exists) return errTrackNotFound();
  std::string stamp = formatLocalTime(at, LocalTimeFormat::kStamp);
  return setAsideDeleted(path, stamp, kMaxDeletedCopies).err;
}

std::vector<int64_t> VoiceTrackStore::sizes() const {
  std::vector<int64_t> out;
  out.reserve(kMaxTracks);
  for (int64_t n = 1; n <= kMaxTracks; n++) {
    out.push_back(fileSizeOrZero(ttsTrackPath(dataDir_, n).value()));
  }
  return out;
}

Result<TrackNames> VoiceTrackStore::loadNames() const {
  TrackNames out;
  auto [data, err] = fs::readFile(namesPath());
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

json::Object VoiceTrackStore::names() const {
  return loadNames().valueOr({}).names;
}

Error VoiceTrackStore::setName(int64_t track, std::string_view name) const {
  if (!validTrack(track)) return ttsTrackPath(dataDir_, track).err;
  // A file that cannot be read now (a scanner or a backup tool may hold it
  // for a moment) still holds every other name: it is not replaced.
  auto [file, readErr] = loadNames();
  if (readErr) return readErr;
  const std::string path = namesPath();
  if (file.invalid) {
    auto [aside, asideErr] = moveAside(path, path + ".bad");
    if (asideErr) return asideErr;
    logLine("track names: " + path + " holds no JSON object; kept as " + aside);
  }
  json::Object names = std::move(file.names);
  std::string trimmed = trimSpace(name);
  std::string key = std::to_string(track);
  if (trimmed.empty()) {
    names.erase(key);
  } else {
    names[key] = Value::string(trimmed);
  }
  return writeAtomic(path, json::encode(Value::object(std::move(names))));
}

}  // namespace bv
