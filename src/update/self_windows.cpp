/*
 * Gives the process id; marking a file executable succeeds without touching it.
 */
#include <windows.h>

#include "update/self.h"

namespace bv {

int64_t ownProcessId() {
  return static_cast<int64_t>(::GetCurrentProcessId());
}

Error markExecutable(const std::string&) {
  return Error();
}

}  // namespace bv
