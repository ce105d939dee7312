#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "support/platform.h"
#include "support/tempdir.h"

namespace bvtest {

bool underWine() {
  return false;
}

std::string makeSymlink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) return std::strerror(errno);
  return "";
}

std::string uninspectablePath(const std::string& dir) {
  std::string plain = bv::fs::joinPath(dir, "plain-file");
  writeAll(plain, "");
  return bv::fs::joinPath(plain, "inside");
}

}  // namespace bvtest
