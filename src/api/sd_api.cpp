#include "api/sd_api.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "api/handler_support.h"
#include "app/app.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/localtime.h"
#include "base/strings.h"
#include "config/config.h"
#include "remote/control_api.h"

namespace bv {

namespace {

namespace stdfs = std::filesystem;
using json::Value;

constexpr const char* kWhiteNoise = "WhiteNoise";

using fs::fromPath;
using fs::toPath;

Error pathError(const char* op, const std::string& path, const std::error_code& ec) {
  std::string msg = std::string(op) + " " + path + ": " + ec.message();
  if (ec == std::errc::no_such_file_or_directory) {
    return Error::withCauses(std::move(msg), {errNotExist()});
  }
  return Error::make(std::move(msg));
}

struct DirEntry {
  std::string name;
  bool isDir = false;  // the entry itself, a link is not followed
};

// The folder's entries in ascending byte order of their names.
Result<std::vector<DirEntry>> readDir(const std::string& dir) {
  std::error_code ec;
  stdfs::directory_iterator it(toPath(dir), ec);
  std::vector<DirEntry> out;
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    std::error_code typeErr;
    bool isDir = it->symlink_status(typeErr).type() == stdfs::file_type::directory;
    out.push_back(DirEntry{fromPath(it->path().filename()), isDir});
  }
  if (ec) return {{}, pathError("open", dir, ec)};
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return {std::move(out), Error()};
}

// The file's size in bytes, or nothing when it cannot be read.
bool fileSize(const std::string& path, int64_t* size) {
  std::error_code ec;
  auto n = stdfs::file_size(toPath(path), ec);
  if (ec) return false;
  *size = static_cast<int64_t>(n);
  return true;
}

// The relative path is the white-noise folder or lies below it.
bool isWhiteNoisePath(const std::string& rel) {
  return equalFoldAscii(rel, kWhiteNoise) || hasPrefix(asciiLower(rel), "whitenoise/");
}

std::string forwardSlashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Collects every folder below dir, depth first in name order, as paths
// relative to the media folder with forward slashes.
Error walkFolders(const std::string& dir, const std::string& rel, std::vector<std::string>& out) {
  auto [entries, err] = readDir(dir);
  if (err) return err;
  for (const DirEntry& e : entries) {
    if (!e.isDir) continue;
    std::string childRel = rel.empty() ? e.name : rel + "/" + e.name;
    out.push_back(childRel);
    if (Error werr = walkFolders(fs::joinPath(dir, e.name), childRel, out)) return werr;
  }
  return Error();
}

uint16_t le16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8);
}

uint32_t le32(const char* p) {
  return static_cast<uint32_t>(le16(p)) | static_cast<uint32_t>(le16(p + 2)) << 16;
}

Value mediaFileValue(const MediaFile& f) {
  json::Object o;
  o["name"] = Value::string(f.name);
  o["size"] = Value::integer(f.size);
  return Value::object(std::move(o));
}

Value mediaFilesValue(const std::vector<MediaFile>& files) {
  json::Array a;
  for (const MediaFile& f : files) a.push_back(mediaFileValue(f));
  return Value::array(std::move(a));
}

// Days from 1970-01-01 to the civil date.
int64_t daysFromCivil(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count();
}

}  // namespace

// ---------------------------------------------------------------- files

bool isAudioFile(const std::string& name, bool wavOnly) {
  size_t slash = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = asciiLower(name.substr(dot));
  if (wavOnly) return ext == ".wav";
  return ext == ".mp3" || ext == ".wav";
}

int wnConversionState(const std::string& path) {
  constexpr int kPlayable = 0, kNeedsConversion = 2;
  constexpr int kMaxChunkHeaders = 64;
  constexpr uint32_t kMinFmt = 16, kMaxFmt = 4096;

  std::ifstream in(toPath(path), std::ios::binary);
  if (!in) return kNeedsConversion;
  auto readExactly = [&in](char* buf, size_t n) {
    in.read(buf, static_cast<std::streamsize>(n));
    return static_cast<size_t>(in.gcount()) == n;
  };
  std::array<char, 12> riff{};
  if (!readExactly(riff.data(), riff.size()) || std::string_view(riff.data(), 4) != "RIFF" ||
      std::string_view(riff.data() + 8, 4) != "WAVE") {
    return kNeedsConversion;
  }

  bool haveFmt = false;
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  for (int i = 0; i < kMaxChunkHeaders; i++) {
    std::array<char, 8> header{};
    if (!readExactly(header.data(), header.size())) return kNeedsConversion;
    std::string_view id(header.data(), 4);
    uint32_t size = le32(header.data() + 4);
    if (id == "data") {
      if (!haveFmt) return kNeedsConversion;
      bool ok = format == 1 && (bits == 8 || bits == 16 || bits == 24) &&
                (channels == 1 || channels == 2) && rate >= 8000 && rate <= 48000;
      return ok ? kPlayable : kNeedsConversion;
    }
    if (id == "fmt ") {
      if (size < kMinFmt || size > kMaxFmt) return kNeedsConversion;
      std::string body(size, '\0');
      if (!readExactly(body.data(), size)) return kNeedsConversion;
      format = le16(body.data());
      channels = le16(body.data() + 2);
      rate = le32(body.data() + 4);
      bits = le16(body.data() + 14);
      // WAVE_FORMAT_EXTENSIBLE whose sub-format is PCM.
      if (format == 0xFFFE && size >= 26 && le16(body.data() + 24) == 1) format = 1;
      haveFmt = true;
      if (size % 2 == 1) in.seekg(1, std::ios::cur);
    } else {
      in.seekg(static_cast<std::streamoff>(size) + (size % 2), std::ios::cur);
    }
    if (!in) return kNeedsConversion;
  }
  return kNeedsConversion;
}

// ---------------------------------------------------------------- index

Result<MediaIndex> scanMediaFolder(const std::string& mediaDir) {
  std::error_code ec;
  stdfs::file_status root = stdfs::status(toPath(mediaDir), ec);
  if (ec) return {{}, pathError("lstat", mediaDir, ec)};
  std::vector<std::string> rels;
  if (root.type() == stdfs::file_type::directory) {
    if (Error err = walkFolders(mediaDir, "", rels)) return {{}, err};
  }
  std::stable_sort(rels.begin(), rels.end(), [](const std::string& a, const std::string& b) {
    return asciiLower(a) < asciiLower(b);
  });

  MediaIndex index;
  if (auto [entries, err] = readDir(mediaDir); !err) {
    for (const DirEntry& e : entries) {
      MediaFile f{e.name, 0};
      if (!e.isDir && isAudioFile(e.name, false) &&
          fileSize(fs::joinPath(mediaDir, e.name), &f.size)) {
        index.files.push_back(std::move(f));
      }
    }
  }
  index.fileCount = static_cast<int64_t>(index.files.size());

  for (const std::string& rel : rels) {
    std::string dir = safeJoin(mediaDir, rel);
    if (dir.empty()) continue;
    auto [entries, err] = readDir(dir);
    if (err) continue;
    MediaFolder folder;
    folder.name = rel;
    folder.whiteNoise = isWhiteNoisePath(rel);
    folder.whiteNoiseFolder = equalFoldAscii(rel, kWhiteNoise);
    for (const DirEntry& e : entries) {
      MediaFile f{e.name, 0};
      std::string path = fs::joinPath(dir, e.name);
      if (e.isDir || !isAudioFile(e.name, folder.whiteNoise) || !fileSize(path, &f.size)) {
        continue;
      }
      folder.files.push_back(std::move(f));
      if (folder.whiteNoiseFolder) folder.wf.push_back({e.name, wnConversionState(path)});
    }
    if (folder.files.empty()) continue;
    if (folder.whiteNoiseFolder) folder.cv = folder.wf.front().code;
    index.fileCount += static_cast<int64_t>(folder.files.size());
    index.folders.push_back(std::move(folder));
  }
  return {std::move(index), Error()};
}

std::string encodeMediaIndex(const MediaIndex& index) {
  json::Array folders;
  for (const MediaFolder& f : index.folders) {
    json::Object o;
    o["name"] = Value::string(f.name);
    o["file_count"] = Value::integer(static_cast<int64_t>(f.files.size()));
    o["files"] = mediaFilesValue(f.files);
    if (f.whiteNoise) {
      o["wn"] = Value::integer(1);
      o["cv"] = Value::integer(f.cv);
    }
    if (f.whiteNoiseFolder) {
      json::Array wf;
      for (const WhiteNoiseFile& file : f.wf) {
        json::Object item;
        item["n"] = Value::string(file.name);
        item["c"] = Value::integer(file.code);
        wf.push_back(Value::object(std::move(item)));
      }
      o["wf"] = Value::array(std::move(wf));
    }
    folders.push_back(Value::object(std::move(o)));
  }
  json::Object o;
  o["folders"] = Value::array(std::move(folders));
  o["files"] = mediaFilesValue(index.files);
  o["folder_count"] = Value::integer(static_cast<int64_t>(index.folders.size()));
  o["file_count"] = Value::integer(index.fileCount);
  o["idx_ver"] = Value::integer(kMediaIndexVersion);
  return json::encode(Value::object(std::move(o)));
}

std::string rfc3339Local(TimePoint t) {
  using namespace std::chrono;
  int64_t secs = floor<seconds>(t).time_since_epoch().count();
  std::tm tm = localTime(static_cast<std::time_t>(secs));
  // The local wall-clock time read as if it were UTC, minus the instant:
  // the zone's offset east of UTC.
  int64_t wall = daysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                               static_cast<unsigned>(tm.tm_mday)) *
                     86400 +
                 tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  int64_t offset = wall - secs;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  auto minutes = static_cast<int>((offset < 0 ? -offset : offset) / 60);
  if (minutes == 0) return out + "Z";
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out + buf;
}

Result<MediaIndex> Application::scanFolders() {
  return scanMediaFolder(config().mediaDir);
}

// ---------------------------------------------------------------- status objects

json::Value Application::sdStatus(const Config& c) {
  MusicInfoResult info = audio_->MusicInfo();
  std::string name = info.loaded ? info.name : "";
  json::Object o;
  o["state"] = Value::string(!info.loaded ? "idle" : info.paused ? "paused" : "playing");
  o["playing"] = Value::boolean(info.loaded && !info.paused);
  o["paused"] = Value::boolean(info.paused);
  o["volume"] =
      Value::integer(equalFoldAscii(info.folder, kWhiteNoise) ? c.wnVolume : c.musicVolume);
  o["sd_present"] = Value::boolean(true);
  o["playing_file"] = Value::string(name);
  o["file"] = Value::string(name);
  o["playing_folder"] = Value::string(info.folder);
  o["folder"] = Value::string(info.folder);
  o["auto_play"] = Value::boolean(info.autoPlay);
  o["auto_play_folder"] = Value::string(info.autoPlay ? info.folder : "");
  o["auto_play_mode"] = Value::string(info.random ? "random" : "sequential");
  o["position"] = Value::integer(info.positionSeconds);
  o["total"] = Value::integer(info.totalSeconds);
  return Value::object(std::move(o));
}

json::Value Application::wn2Status() {
  WN2InfoResult info = audio_->WN2Info();
  json::Object o;
  o["state"] = Value::string(info.playing ? "playing" : "stopped");
  o["playing"] = Value::boolean(info.playing);
  o["folder"] = Value::string(info.folder);
  o["updated_at"] = Value::integer(unixMillis(clock_->now()));
  return Value::object(std::move(o));
}

// ---------------------------------------------------------------- handlers

void handleSDIndex(Application& app, http::ReplyWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "GET")) return;
  auto [index, err] = app.scanFolders();
  if (err) {
    writeError(w, 500, err.message());
    return;
  }
  std::string now = rfc3339Local(app.clock().now());
  json::Object o;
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
  return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// page × limit, 0 when negative, lowered to n when above it; computed
// without overflow.
uint64_t pageOffset(int64_t page, int64_t limit, uint64_t n) {
  if (page == 0 || limit == 0 || (page < 0) != (limit < 0)) return 0;
  uint64_t a = magnitude(page), b = magnitude(limit);
  if (a > n / b) return n;
  return std::min(a * b, n);
}

}  // namespace

void handleSDFiles(Application& app, http::ReplyWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "GET")) return;
  std::string mediaDir = app.config().mediaDir;
  std::string folder = trimSpace(r.queryValue("folder"));
  std::string dir = mediaDir;
  if (!folder.empty()) {
    dir = safeJoin(mediaDir, folder);
    if (dir.empty()) {
      writeError(w, 400, "invalid folder");
      return;
    }
  }
  auto [entries, err] = readDir(dir);
  if (err) {
    writeError(w, 404, err.message());
    return;
  }
  bool wavOnly = equalFoldAscii(folder, kWhiteNoise);
  std::vector<std::string> names;
  json::Array folders;
  for (const DirEntry& e : entries) {
    if (e.isDir) {
      folders.push_back(Value::string(e.name));
    } else if (isAudioFile(e.name, wavOnly)) {
      names.push_back(e.name);
    }
  }
  // The listing is in byte order already, which also orders the folders.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return asciiLower(a) < asciiLower(b);
  });

  int64_t page = intQuery(r, "page", 0);
  int64_t limit = intQuery(r, "limit", 100);
  uint64_t total = names.size();
  uint64_t offset = pageOffset(page, limit, total);
  uint64_t pageSize = limit >= 1 && limit <= 255 ? static_cast<uint64_t>(limit) : 100;
  uint64_t end = std::min(offset + pageSize, total);

  json::Array files;
  for (uint64_t i = offset; i < end; i++) {
    json::Object f;
    f["name"] = Value::string(names[i]);
    files.push_back(Value::object(std::move(f)));
  }
  json::Object o;
  o["count"] = Value::integer(static_cast<int64_t>(files.size()));
  o["files"] = Value::array(std::move(files));
  o["total"] = Value::integer(static_cast<int64_t>(total));
  o["offset"] = Value::integer(static_cast<int64_t>(offset));
  o["folder_count"] = Value::integer(static_cast<int64_t>(folders.size()));
  o["folders"] = Value::array(std::move(folders));
  writeJSON(w, 200, Value::object(std::move(o)));
}

void handleSDPlay(Application& app, http::ReplyWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "POST")) return;
  std::string mac, filename;
  if (!readRecordBody(w, r, "sdPlayRequest", [&](json::RecordReader& m) {
        m.str("mac", mac);
        m.str("filename", filename);
      })) {
    return;
  }
  if (Error err = app.requireActive()) {
    writeError(w, 409, err.message());
    return;
  }
  std::string path = safeJoin(app.config().mediaDir, filename);
  if (path.empty()) {
    writeError(w, 400, "invalid filename");
    return;
  }
  if (Error err = app.audio().playSingleMusicForGeneration(path, false, 0, false)) {
    writeError(w, 400, err.message());
    return;
  }
  app.audio().yieldWN2ToMusic(filename);
  replyOK(w, {{"mac", Value::string(mac)}, {"filename", Value::string(forwardSlashes(filename))}});
}

void handleSDAutoplay(Application& app, http::ReplyWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "POST")) return;
  std::string mac, folder;
  Value mode;
  if (!readRecordBody(w, r, "sdAutoplayRequest", [&](json::RecordReader& m) {
        m.str("mac", mac);
        m.str("folder", folder);
        if (const Value* v = m.member("mode")) mode = *v;
      })) {
    return;
  }
  if (Error err = app.requireActive()) {
    writeError(w, 409, err.message());
    return;
  }
  bool random = (mode.isString() && equalFoldAscii(mode.asString(), "random")) ||
                json::intNumber(&mode, 0) == 1;
  std::string mediaDir = app.config().mediaDir;
  Error playErr;
  if (trimSpace(folder).empty()) {
    playErr = app.audio().playFolderForGeneration(mediaDir, random, 0, false);
  } else {
    std::string path = safeJoin(mediaDir, folder);
    if (path.empty()) {
      writeError(w, 400, "invalid folder");
      return;
    }
    if (hasSuffix(asciiLower(path), ".wav")) {
      playErr = app.audio().playSingleMusicForGeneration(path, true, 0, false);
    } else {
      playErr = app.audio().playFolderForGeneration(path, random, 0, false);
    }
  }
  if (playErr) {
    writeError(w, 400, playErr.message());
    return;
  }
  app.audio().yieldWN2ToMusic(folder);
  replyOK(w, {{"mac", Value::string(mac)}, {"folder", Value::string(folder)}, {"mode", mode}});
}

void handleSDSeek(Application& app, http::ReplyWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "POST")) return;
  int64_t position = 0;
  if (!readRecordBody(w, r, "sdSeekRequest",
                      [&](json::RecordReader& m) { m.integer("position", position); })) {
    return;
  }
  if (Error err = app.audio().Seek(position)) {
    writeError(w, 409, err.message());
    return;
  }
  replyOK(w, {{"position", Value::integer(position)}});
}

void handleSDStatus(Application& app, http::ReplyWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "GET")) return;
  writeJSON(w, 200, app.sdStatus(app.config()));
}

void handleWN2Play(Application& app, http::ReplyWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "POST")) return;
  if (Error err = app.requireActive()) {
    writeError(w, 409, err.message());
    return;
  }
  std::string mac, folder;
  if (!readRecordBody(w, r, "wn2PlayRequest", [&](json::RecordReader& m) {
        m.str("mac", mac);
        m.str("folder", folder);
      })) {
    return;
  }
  std::string path = safeJoin(app.config().mediaDir, folder);
  if (path.empty() || !hasSuffix(asciiLower(path), ".wav")) {
    writeError(w, 400, "folder must select a WAV file");
    return;
  }
  if (Error err = app.audio().playWN2ForGeneration(path, forwardSlashes(folder), 0, false)) {
    writeError(w, 400, err.message());
    return;
  }
  app.audio().yieldMusicToWN2(path);
  replyOK(w, {{"mac", Value::string(mac)}, {"folder", Value::string(folder)}});
}

void handleWN2Stop(Application& app, http::ReplyWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "POST")) return;
  std::string mac;
  if (!readRecordBody(w, r, "wn2StopRequest", [&](json::RecordReader& m) { m.str("mac", mac); })) {
    return;
  }
  app.audio().StopWN2();
  replyOK(w, {{"mac", Value::string(mac)}});
}

void handleWN2Status(Application& app, http::ReplyWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "GET")) return;
  writeJSON(w, 200, app.wn2Status());
}

void handleWN2Volume(Application& app, http::ReplyWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "POST")) return;
  std::string mac;
  int64_t level = 0;
  Error err = decodeRecordBody(r, "wn2VolumeRequest", [&](json::RecordReader& m) {
    m.str("mac", mac);
    m.integer("level", level);
  });
  if (err || level < 0 || level > 100) {
    writeError(w, 400, "level must be 0..100");
    return;
  }
  if (Error setErr = app.setWNVolume(true, level)) {
    writeError(w, 500, setErr.message());
    return;
  }
  replyOK(w, {{"mac", Value::string(mac)}, {"level", Value::integer(level)}});
}

void handleWnVolume(Application& app, http::ReplyWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "POST")) return;
  int64_t level = 0;
  if (!readRecordBody(w, r, "wnVolumeRequest",
                      [&](json::RecordReader& m) { m.integer("level", level); })) {
    return;
  }
  if (level < 0 || level > 100) {
    writeError(w, 400, "level must be 0..100");
    return;
  }
  if (Error err = app.setWNVolume(false, level)) {
    writeError(w, 500, err.message());
    return;
  }
  replyOK(w, {{"level", Value::integer(level)}});
}

}  // namespace bv
