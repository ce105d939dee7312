/*
 * Lists the media folder's audio files and writes the list as JSON. scanMediaFolder first walks
 * the tree for folder names and sorts them, then lists the root and each folder again for files,
 * sizes and white-noise states; encodeMediaIndex turns the result into text without touching the
 * disk. Both passes read folders through listMediaEntries, so a name that is not UTF-8 never
 * enters the index.
 */
#include "api/media_index.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "audio/decode.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/media_folders.h"

namespace bv {

namespace {

namespace stdfs = std::filesystem;
using json::Value;

// The file's size in bytes, or nothing when it cannot be read.
bool fileSize(const std::string& path, int64_t* size) {
  auto [n, err] = fs::fileSize(path);
  if (err) return false;
  *size = n;
  return true;
}

// The relative path is the white-noise folder or lies below it.
bool isWhiteNoisePath(const std::string& rel) {
  // "WhiteNoise/rain" is matched by the prefix, "WhiteNoise2" is not. The literal must stay the
  // lower-case form of media::kWhiteNoise with a slash.
  return equalFoldAscii(rel, media::kWhiteNoise) || hasPrefix(asciiLower(rel), "whitenoise/");
}

// Collects every folder below dir, depth first in name order, as paths
// relative to the media folder with forward slashes. Links are no folders
// in a listing, so the walk stays inside the media folder's own tree.
Error walkFolders(const std::string& dir, const std::string& rel, std::vector<std::string>& out) {
  // A folder that cannot be listed ends the whole walk with its error.
  auto [entries, err] = listMediaEntries(dir);
  if (err) return err;
  for (const fs::DirEntry& e : entries) {
    if (!e.isDir) continue;
    std::string childRel = rel.empty() ? e.name : rel + "/" + e.name;
    out.push_back(childRel);
    if (Error werr = walkFolders(fs::joinPath(dir, e.name), childRel, out)) return werr;
  }
  return Error();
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

}  // namespace

Result<std::vector<fs::DirEntry>> listMediaEntries(const std::string& dir) {
  auto [entries, err] = fs::listDir(dir);
  if (err) return err;
  std::erase_if(entries, [&dir](const fs::DirEntry& e) {
    if (isValidUtf8(e.name)) return false;
    logLine("list " + dir + ": skipped an entry: the name is not UTF-8 text: " + quote(e.name));
    return true;
  });
  // entries is a structured binding, which a plain return would not move by itself.
  return std::move(entries);
}

Result<MediaIndex> scanMediaFolder(const std::string& mediaDir) {
  auto [root, pathErr] = fs::toPathChecked(mediaDir);
  if (pathErr) return pathErr;
  std::error_code ec;
  stdfs::file_status rootStatus = stdfs::status(root, ec);
  if (ec) return fs::pathError("lstat", mediaDir, ec);
  std::vector<std::string> rels;
  if (rootStatus.type() == stdfs::file_type::directory) {
    if (Error err = walkFolders(mediaDir, "", rels)) return err;
  }
  // Case is ignored, and names equal but for case keep the order of the walk. The whole path is
  // compared, so "Jazz Live" falls between "Jazz" and "Jazz/Live", a space being lower than a
  // slash.
  std::stable_sort(rels.begin(), rels.end(), [](const std::string& a, const std::string& b) {
    return asciiLower(a) < asciiLower(b);
  });

  MediaIndex index;
  // Unlike in the walk, a failed listing is passed over here and leaves the root without files.
  if (auto [entries, err] = listMediaEntries(mediaDir); !err) {
    for (const fs::DirEntry& e : entries) {
      MediaFile f{e.name, 0};
      if (!e.isDir && isAudioFile(e.name, AudioNames::kMP3OrWAV) &&
          fileSize(fs::joinPath(mediaDir, e.name), &f.size)) {
        index.files.push_back(std::move(f));
      }
    }
  }
  index.fileCount = static_cast<int64_t>(index.files.size());

  for (const std::string& rel : rels) {
    std::string dir = fs::safeJoin(mediaDir, rel);
    if (dir.empty()) continue;
    auto [entries, err] = listMediaEntries(dir);
    if (err) continue;
    MediaFolder folder;
    folder.name = rel;
    // whiteNoise holds for the folder and all below it, whiteNoiseFolder for the folder itself;
    // the first limits the files to WAV, the second adds the conversion states.
    folder.whiteNoise = isWhiteNoisePath(rel);
    folder.whiteNoiseFolder = equalFoldAscii(rel, media::kWhiteNoise);
    for (const fs::DirEntry& e : entries) {
      MediaFile f{e.name, 0};
      std::string path = fs::joinPath(dir, e.name);
      if (e.isDir ||
          !isAudioFile(e.name, folder.whiteNoise ? AudioNames::kWAVOnly : AudioNames::kMP3OrWAV) ||
          !fileSize(path, &f.size)) {
        continue;
      }
      folder.files.push_back(std::move(f));
      // Takes the name from e, since f has been moved from.
      if (folder.whiteNoiseFolder) folder.wf.push_back({e.name, wnConversionState(path)});
    }
    // A folder with no files of its own is left out, though its subfolders stand as entries of
    // their own. The test also gives front() below its element: wf has one entry for each file.
    if (folder.files.empty()) continue;
    if (folder.whiteNoiseFolder) folder.cv = folder.wf.front().code;
    index.fileCount += static_cast<int64_t>(folder.files.size());
    index.folders.push_back(std::move(folder));
  }
  return {std::move(index), Error()};
}

// wn and cv are written for the whole white-noise subtree, wf for its top folder alone. With 2
// files in the root and folders of 3 and 5, folder_count is 2 and file_count 10.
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

}  // namespace bv
