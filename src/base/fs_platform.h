// The platform's side of fs.h that the portable calls build on
// (fs_<platform>.cpp).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace bv::fs {

// Whether a write waits until the bytes are on the disk.
enum class Durability { kBuffered, kSynced };
// Whether a write may replace an existing file.
enum class Creation { kCreateOrTruncate, kExclusive };

// Creates the file (kExclusive: only when it does not exist yet, an error
// otherwise) or truncates it, writes every byte, flushes to the disk when
// kSynced, and closes. A close error is returned too.
Error writeBytes(const std::string& path, std::string_view bytes, Durability durability,
                 Creation creation);

// UTF-8 text as the platform's path and back, without loss or an error
// (see fs::toPathChecked).
Result<std::filesystem::path> nativePath(const std::string& utf8);
Result<std::string> utf8Path(const std::filesystem::path& path);

}  // namespace bv::fs
