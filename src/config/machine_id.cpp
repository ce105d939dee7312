// The agent's machine identity: the identifier of the installation (the
// system's, unless another source is set), trimmed, in lower case and hashed.
#include <mutex>

#include "base/crypto.h"
#include "base/strings.h"
#include "config/machine_id.h"

namespace bv {

namespace {

std::mutex gSourceMu;
MachineIdSource gSource;  // empty: the system's

Result<std::string> readMachineIdSource() {
  MachineIdSource source;
  {
    std::lock_guard<std::mutex> lock(gSourceMu);
    source = gSource;
  }
  return source ? source() : readSystemMachineId();
}

}  // namespace

void setMachineIdSource(MachineIdSource source) {
  std::lock_guard<std::mutex> lock(gSourceMu);
  gSource = std::move(source);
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
