/*
 * Turns three small update records into JSON text and back, and stores each in a file of its own.
 * A write encodes the record and passes the text to writeAtomic at a path derived from the data
 * folder or the executable. A read goes through readRecord, which tells a missing file apart from
 * a failure and lets the matching decoder check the text. Nothing is kept in memory between calls,
 * so the files are the only state, and writer and reader must agree on paths, member names and
 * result words.
 */
#include "update/update_record.h"

#include <utility>

#include "base/fs.h"
#include "base/json.h"
#include "config/config.h"

namespace bv {

namespace {

// These words are the stored format: encodeUpdaterResult writes them and decodeUpdaterResult
// accepts no others, so a changed word makes results already on disk unreadable.
constexpr const char* kRolledBack = "rolled_back";
constexpr const char* kFailed = "failed";

// The record in the file at `path`, decoded; nullopt when there is no such
// file. `take`: the file is removed once read (before it is decoded: a
// record that cannot be read is no use later either).
template <typename T>
Result<std::optional<T>> readRecord(const std::string& path, Result<T> (*decode)(std::string_view),
                                    bool take) {
  auto [text, err] = fs::readFile(path);
  if (err) {
    // A missing file is an ordinary answer here; any other read error goes to the caller.
    if (is(err, errNotExist())) return std::optional<T>();
    return err;
  }
  if (take) {
    // When the removal fails, the text just read is dropped and the file may be met again by the
    // next call.
    if (Error removeErr = fs::removeIfPresent(path)) return removeErr;
  }
  auto [record, decodeErr] = decode(text);
  // The decoders know only the kind of record, so the path is added here.
  if (decodeErr) return wrap(path, decodeErr);
  return std::optional<T>(std::move(record));
}

}  // namespace

std::string updateHandOverPath(const std::string& dataDir) {
  return fs::joinPath(dataDir, "update-pending.json");
}

std::string updaterResultPath(const std::string& executable) {
  return executable + ".update-result";
}

std::string rolledBackMarkPath(const std::string& dataDir) {
  return fs::joinPath(dataDir, "update-rolled-back.json");
}

std::string encodeUpdateHandOver(const UpdateHandOver& h) {
  json::Writer w;
  w.beginObject().key("version").string(h.version).key("sha256").string(h.sha256).endObject();
  return w.take();
}

Result<UpdateHandOver> decodeUpdateHandOver(std::string_view text) {
  auto [v, err] = json::parseRecord(text, "the update hand-over");
  if (err) return err;
  UpdateHandOver h;
  json::RecordReader r(v, "the update hand-over");
  r.str("version", h.version);
  r.str("sha256", h.sha256);
  if (Error e = r.error()) return e;
  return h;
}

std::string encodeUpdaterResult(const UpdaterResult& res) {
  json::Writer w;
  w.beginObject();
  w.key("result").string(res.rolledBack ? kRolledBack : kFailed);
  w.key("sha256").string(res.sha256);
  w.key("error").string(res.error);
  w.endObject();
  return w.take();
}

Result<UpdaterResult> decodeUpdaterResult(std::string_view text) {
  auto [v, err] = json::parseRecord(text, "the updater's result");
  if (err) return err;
  UpdaterResult res;
  std::string kind;
  json::RecordReader r(v, "the updater's result");
  r.str("result", kind);
  r.str("sha256", res.sha256);
  r.str("error", res.error);
  if (Error e = r.error()) return e;
  // An unknown word must stop here, since the comparison below would turn it into rolledBack =
  // false, a plain failure. Through takeUpdaterResult the file is already gone by then.
  if (kind != kRolledBack && kind != kFailed) {
    return Error::make("the updater's result is neither \"rolled_back\" nor \"failed\"");
  }
  res.rolledBack = kind == kRolledBack;
  return res;
}

std::string encodeRolledBackMark(const std::string& version) {
  json::Writer w;
  w.beginObject().key("version").string(version).endObject();
  return w.take();
}

Result<std::string> decodeRolledBackMark(std::string_view text) {
  auto [v, err] = json::parseRecord(text, "the rolled-back version");
  if (err) return err;
  std::string version;
  json::RecordReader r(v, "the rolled-back version");
  r.str("version", version);
  if (Error e = r.error()) return e;
  return version;
}

Error writeUpdateHandOver(const std::string& dataDir, const UpdateHandOver& h) {
  return writeAtomic(updateHandOverPath(dataDir), encodeUpdateHandOver(h));
}

Result<std::optional<UpdateHandOver>> readUpdateHandOver(const std::string& dataDir) {
  return readRecord(updateHandOverPath(dataDir), decodeUpdateHandOver, false);
}

Error writeUpdaterResult(const std::string& executable, const UpdaterResult& res) {
  return writeAtomic(updaterResultPath(executable), encodeUpdaterResult(res));
}

Result<std::optional<UpdaterResult>> takeUpdaterResult(const std::string& executable) {
  // Taking the record means one install's outcome is reported once, not at each start.
  return readRecord(updaterResultPath(executable), decodeUpdaterResult, true);
}

Result<std::string> readRolledBackVersion(const std::string& dataDir) {
  auto [version, err] = readRecord(rolledBackMarkPath(dataDir), decodeRolledBackMark, false);
  if (err) return err;
  // A missing mark and a mark holding an empty version both read as "".
  return version.value_or("");
}

Error writeRolledBackVersion(const std::string& dataDir, const std::string& version) {
  // Removing the file keeps the pair consistent: after writing "", readRolledBackVersion finds no
  // file and returns "".
  if (version.empty()) return fs::removeIfPresent(rolledBackMarkPath(dataDir));
  return writeAtomic(rolledBackMarkPath(dataDir), encodeRolledBackMark(version));
}

}  // namespace bv
