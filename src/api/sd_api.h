// The media folder and the white-noise player: the media index, the file
// listing with paging, the music and WN2 players' routes and their status
// objects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace bv {

class Application;
namespace http {
struct Request;
class ReplyWriter;
}  // namespace http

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

// What scanFolders finds.
struct MediaIndex {
  std::vector<MediaFolder> folders;
  std::vector<MediaFile> files;  // the audio files directly in the media folder
  int64_t fileCount = 0;         // files plus the files of every folder entry
};

// Whether the name ends in ".wav" (wavOnly) or in ".mp3" or ".wav", in any
// letter case; the extension starts at the last dot after the last slash or
// backslash.
bool isAudioFile(const std::string& name, bool wavOnly);

// 0 when the file is a WAV file the agent plays without conversion (PCM of
// 8, 16 or 24 bits, one or two channels, 8,000..48,000 Hz), 2 otherwise.
// Reads only the headers: at most 64 chunk headers and one "fmt " chunk of
// 16..4,096 bytes.
int wnConversionState(const std::string& path);

// Walks the media folder: every subfolder with audio files, and the audio
// files directly in it. An error met during the walk ends the scan.
Result<MediaIndex> scanMediaFolder(const std::string& mediaDir);

// The index as compact JSON, members of every object in byte order.
std::string encodeMediaIndex(const MediaIndex& index);

// The time in the PC's local zone as RFC 3339 without fractions of a
// second: YYYY-MM-DDThh:mm:ss followed by +hh:mm, -hh:mm or Z.
std::string rfc3339Local(TimePoint t);

// sd/index (GET): the media index.
void handleSDIndex(Application& app, http::ReplyWriter& w, http::Request& r);
// sd/files (GET): one page of a folder's audio files and all its subfolders.
void handleSDFiles(Application& app, http::ReplyWriter& w, http::Request& r);
// sd/play (POST): plays one file of the media folder once as music.
void handleSDPlay(Application& app, http::ReplyWriter& w, http::Request& r);
// sd/autoplay and sd/auto-play (POST): plays a folder as a looping playlist,
// or loops one WAV file.
void handleSDAutoplay(Application& app, http::ReplyWriter& w, http::Request& r);
// sd/seek (POST): moves the current music track to a second.
void handleSDSeek(Application& app, http::ReplyWriter& w, http::Request& r);
// sd/status (GET): the music player's status object.
void handleSDStatus(Application& app, http::ReplyWriter& w, http::Request& r);
// sd/wn2/play (POST): loops one WAV file on the WN2 player.
void handleWN2Play(Application& app, http::ReplyWriter& w, http::Request& r);
// sd/wn2/stop (POST): stops the WN2 player.
void handleWN2Stop(Application& app, http::ReplyWriter& w, http::Request& r);
// sd/wn2/status (GET): the WN2 player's status object.
void handleWN2Status(Application& app, http::ReplyWriter& w, http::Request& r);
// sd/wn2/volume (POST): the WN2 player's volume.
void handleWN2Volume(Application& app, http::ReplyWriter& w, http::Request& r);
// sd/wn/volume (POST): the volume of music played from the white-noise
// folder.
void handleWnVolume(Application& app, http::ReplyWriter& w, http::Request& r);

}  // namespace bv
