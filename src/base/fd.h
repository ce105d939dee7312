// The owner of a POSIX file descriptor (closed by the owner, once). Only
// _posix.cpp files use this header; fs_posix.cpp closes.
#pragma once

#include "base/owner.h"

namespace bv {

struct FdTraits {
  using Value = int;
  static constexpr int empty() noexcept { return -1; }
  static constexpr bool valid(int fd) noexcept { return fd >= 0; }
  // ::close; false when it reports a failure (errno tells which).
  static bool close(int fd) noexcept;
};

using UniqueFd = Owner<FdTraits>;

}  // namespace bv
