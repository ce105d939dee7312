/*
 * Builds a path beside the running executable, or keeps the bare name on error.
 */
#include "base/fs.h"
#include "support/tempdir.h"

namespace bvtest {

std::string programBeside(const std::string& name) {
  auto [self, err] = bv::fs::executablePath();
  if (err) return name;
  return bv::fs::joinPath(bv::fs::dirName(self), name);
}

}  // namespace bvtest
