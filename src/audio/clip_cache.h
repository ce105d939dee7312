// Decoded clips shared while their file is unchanged: a file queued again
// while its clip is still held is not decoded again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "audio/clip.h"
#include "base/error.h"

namespace bv {

// Turns a file into a clip; the engine uses decodeAudio unless told otherwise.
using DecodeFunc = std::function<Result<ClipRef>(const std::string& path)>;

// What tells one version of a file from the next: its size and the time it
// was last written.
struct FileStamp {
  int64_t size = 0;
  int64_t modified = 0;  // in the file system's own ticks
  bool operator==(const FileStamp&) const = default;
};

Result<FileStamp> fileStamp(const std::string& path);

// One clip per path while the file keeps its size and modification time.
// The clips are held weakly: a clip lives only as long as those who play
// it, and a file that cannot be stamped is decoded every time.
class ClipCache {
 public:
  explicit ClipCache(DecodeFunc decode) : decode_(std::move(decode)) {}

  // The clip of the file: the one already held when the file is unchanged,
  // else a fresh decoding.
  Result<ClipRef> get(const std::string& path);

 private:
  struct Entry {
    FileStamp stamp;
    std::weak_ptr<const AudioClip> clip;
  };

  DecodeFunc decode_;
  std::mutex mu_;  // guards entries_; never held while decoding
  std::map<std::string, Entry> entries_;
};

}  // namespace bv
