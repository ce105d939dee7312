// The machine identity of a Linux installation comes from /etc/machine-id
// (the D-Bus copy when that is missing); the roaming folder is the XDG
// configuration folder.
#include <cstdlib>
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
  auto r = fs::readFile("/etc/machine-id");
  if (r.err && is(r.err, errNotExist())) {
    auto alt = fs::readFile("/var/lib/dbus/machine-id");
    if (!alt.err) return alt;
  }
  return r;
}

}  // namespace

void setMachineIdPathForTesting(std::string path) {
  std::lock_guard<std::mutex> lock(gSourceMu);
  gSourcePath = std::move(path);
}

Result<std::string> currentMachineID() {
  auto [raw, err] = readMachineIdSource();
  if (err) return {{}, err};
  std::string id = asciiLower(trimSpace(raw));
  if (id.empty()) {
    return {{},
            Error::make("Windows machine identity is empty; saved PC identity was not replaced")};
  }
  return {sha256Hex(id), Error()};
}

Result<std::string> roamingAppDataDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    if (xdg[0] != '/') return {{}, Error::make("path in $XDG_CONFIG_HOME is relative")};
    return {xdg, Error()};
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return {{}, Error::make("neither $XDG_CONFIG_HOME nor $HOME are defined")};
  }
  return {fs::joinPath(home, ".config"), Error()};
}

}  // namespace bv
