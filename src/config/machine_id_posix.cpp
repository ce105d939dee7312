// The machine identity of a Linux installation comes from /etc/machine-id
// (the D-Bus copy when that is missing); the roaming folder is the XDG
// configuration folder.
#include <cstdlib>

#include "base/fs.h"
#include "config/machine_id.h"

namespace bv {

Result<std::string> readSystemMachineId() {
  auto r = fs::readFile("/etc/machine-id");
  if (r.err && is(r.err, errNotExist())) {
    auto alt = fs::readFile("/var/lib/dbus/machine-id");
    if (!alt.err) return alt;
  }
  return r;
}

Result<std::string> roamingAppDataDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    if (xdg[0] != '/') return Error::make("path in $XDG_CONFIG_HOME is relative");
    return {xdg, Error()};
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Error::make("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return {fs::joinPath(home, ".config"), Error()};
}

}  // namespace bv
