// The agent's machine identity: the system's identifier (or, in tests, a
// file's content), trimmed, in lower case and hashed.
#include <mutex>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/strings.h"
#include "config/machine_id.h"

namespace bv {

namespace {

std::mutex gSourceMu;
std::string gSourcePath;  // set by tests only

Result<std::string> readMachineIdSource() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(gSourceMu);
    path = gSourcePath;
  }
  if (!path.empty()) return fs::readFile(path);
  return readSystemMachineId();
}

}  // namespace

void setMachineIdPathForTesting(std::string path) {
  std::lock_guard<std::mutex> lock(gSourceMu);
  gSourcePath = std::move(path);
}

Result<std::string> currentMachineID() {
  auto [raw, err] = readMachineIdSource();
  if (err) return err;
  std::string id = asciiLower(trimSpace(raw));
  if (id.empty()) {
    return Error::make("Windows machine identity is empty; saved PC identity was not replaced");
  }
  return {sha256Hex(id), Error()};
}

}  // namespace bv
