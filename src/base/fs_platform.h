// The platform's side of fs.h that the portable calls build on
// (fs_<platform>.cpp).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace bv::fs {

// Creates the file (exclusive: only when it does not exist yet, an error
// otherwise) or truncates it, writes every byte, flushes to the disk when
// sync, and closes. A close error is returned too.
Error writeBytes(const std::string& path, std::string_view bytes, bool sync, bool exclusive);

}  // namespace bv::fs
