// The running process's own number, and what a downloaded executable needs
// before it can be started.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace bv {

int64_t ownProcessId();
// Lets the file be run as a program (POSIX: the owner may execute it; on
// Windows every file may be started and nothing changes).
Error markExecutable(const std::string& path);

}  // namespace bv
