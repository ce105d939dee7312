/*
 * Reads the name with gethostname into a zeroed buffer whose last byte is withheld, so it stays
 * terminated.
 */
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "remote/hostname.h"

namespace bv {

Result<std::string> hostName() {
  char buf[HOST_NAME_MAX + 1] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) {
    return Error::make(std::string("gethostname: ") + std::strerror(errno));
  }
  return {buf, Error()};
}

}  // namespace bv
