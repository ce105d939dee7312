// Tests stand in another installation by reading its machine identifier
// from a file of their own.
#pragma once

#include <string>

#include "base/fs.h"
#include "config/machine_id.h"

namespace bvtest {

// From now on the machine identifier is the content of the file at path;
// an empty path puts the system's identifier back.
inline void useMachineIdFile(const std::string& path) {
  if (path.empty()) {
    bv::setMachineIdSource(nullptr);
    return;
  }
  bv::setMachineIdSource([path] { return bv::fs::readFile(path); });
}

}  // namespace bvtest
