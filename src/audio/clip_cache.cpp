/*
 * Stamps a file by its size and last write time, and hands out a decoded clip again while someone
 * still holds it under the same stamp. get() looks up under mu_, decodes without it, then stamps
 * again and stores a weak reference. Two threads that miss on one path together both decode it,
 * and the later store wins.
 */
#include "audio/clip_cache.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/fs.h"

namespace bv {

Result<FileStamp> fileStamp(const std::string& path) {
  auto [p, err] = fs::toPathChecked(path);
  if (err) return err;
  std::error_code ec;
  auto size = std::filesystem::file_size(p, ec);
  if (ec) return fs::pathError("stat", path, ec);
  auto modified = std::filesystem::last_write_time(p, ec);
  if (ec) return fs::pathError("stat", path, ec);
  return FileStamp{static_cast<int64_t>(size),
                   static_cast<int64_t>(modified.time_since_epoch().count())};
}

Result<ClipRef> ClipCache::get(const std::string& path) {
  auto [before, stampErr] = fileStamp(path);
  if (!stampErr) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = entries_.find(path);
    if (it != entries_.end() && it->second.stamp == before) {
      if (ClipRef held = it->second.clip.lock()) return held;
    }
  }
  auto [clip, err] = decode_(path);
  // Without a first stamp there is nothing to compare later, so the result goes out unstored.
  if (err || stampErr) return {std::move(clip), err};
  // Kept only when the file stayed the same while it was decoded.
  auto [after, againErr] = fileStamp(path);
  if (againErr || !(after == before)) return clip;
  std::lock_guard<std::mutex> g(mu_);
  std::erase_if(entries_, [](const auto& e) { return e.second.clip.expired(); });
  entries_[path] = Entry{before, clip};
  return clip;
}

}  // namespace bv
