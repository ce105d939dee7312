// The media index that sd/index returns: every subfolder of the media folder
// that holds audio files, and the audio files directly in it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace bv {

// The version of the media index format.
inline constexpr int64_t kMediaIndexVersion = 2;

// An audio file of the media folder.
struct MediaFile {
  std::string name;  // the file's own name, without folder
  int64_t size = 0;  // bytes
};

// A white-noise file and whether the agent plays it as it is.
struct WhiteNoiseFile {
  std::string name;
  int code = 0;  // wnConversionState
};

// A subfolder of the media folder that holds audio files.
struct MediaFolder {
  std::string name;  // relative to the media folder, with forward slashes
  std::vector<MediaFile> files;
  bool whiteNoise = false;         // the folder is the white-noise folder or lies below it
  int cv = 0;                      // white-noise paths: the code of the first file
  bool whiteNoiseFolder = false;   // the white-noise folder itself
  std::vector<WhiteNoiseFile> wf;  // the white-noise folder itself: every file's code
};

struct MediaIndex {
  std::vector<MediaFolder> folders;
  std::vector<MediaFile> files;  // the audio files directly in the media folder
  int64_t fileCount = 0;         // files plus the files of every folder entry
};

// A folder of the media folder as the device API shows it: fs::listDir
// (links are never folders there) without the entries whose names are not
// UTF-8 text, which a reply could not carry and no request could name; each
// is left out with a log line.
Result<std::vector<fs::DirEntry>> listMediaEntries(const std::string& dir);

// Walks the media folder: every subfolder with audio files, and the audio
// files directly in it. The walk never enters a link (a symbolic link, or on
// Windows a junction), so a link loop cannot make it run away. An error met
// during the walk ends the scan.
Result<MediaIndex> scanMediaFolder(const std::string& mediaDir);

// The index as compact JSON, members of every object in byte order.
std::string encodeMediaIndex(const MediaIndex& index);

}  // namespace bv
