/*
 * Gets the process id and sets a file's mode to 0755, replacing whatever permission bits it had.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "update/self.h"

namespace bv {

int64_t ownProcessId() {
  return static_cast<int64_t>(::getpid());
}

Error markExecutable(const std::string& path) {
  if (::chmod(path.c_str(), 0755) != 0) return fs::nativePathError("chmod", path, errno);
  return Error();
}

}  // namespace bv
