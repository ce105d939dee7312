// The platform's side of fs.h that the portable calls build on
// (fs_<platform>.cpp).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace bv::fs {

// Whether a write waits until the bytes are on the disk.
enum class Durability { kBuffered, kSynced };
// Whether a write may replace an existing file.
enum class Creation { kCreateOrTruncate, kExclusive };

// Creates the file (kExclusive: only when it does not exist yet, an error
// otherwise) or truncates it, writes every piece that `fill` hands to the
// sink it is given, flushes to the disk when kSynced, and closes. An error
// of `fill` (or of a write, which `fill` sees from the sink) ends the writing
// and is returned; a close error is returned too.
Error writeStream(const std::string& path, Durability durability, Creation creation,
                  const ChunkFill& fill);

// The absolute form of a path as the platform resolves it when the path is
// opened: against the working folder, with "." and ".." elements resolved
// (on Windows as GetFullPathNameW does it, which also drops the dots and
// spaces at the end of the last element). `text` names the path in errors.
Result<std::filesystem::path> fullPath(const std::string& text,
                                       const std::filesystem::path& native);

// True when the platform would take one element of a client's name for
// something other than a file or folder of exactly that name inside the
// folder: on Windows a device name, an alternate data stream, a name whose
// trailing dots or spaces Windows drops, a character Windows does not allow
// in names; on POSIX nothing (every byte but '/' and NUL makes a name).
bool refusesNameElement(std::string_view element);

// UTF-8 text as the platform's path and back, without loss or an error
// (see fs::toPathChecked).
Result<std::filesystem::path> nativePath(const std::string& utf8);
Result<std::string> utf8Path(const std::filesystem::path& path);

}  // namespace bv::fs
