// The configuration an agent starts with: the stored one, or the first one
// with a fresh installation identity.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace bv {

// The file beside the executable in which the installer leaves the server
// origin for the first start (its /SERVER parameter): one line.
inline constexpr std::string_view kInstallerOriginFile = "server-origin.txt";

// Where a first configuration takes its server origin from, the first one
// present winning: the command line's --server, the installer's file, the
// build's origin. Empty members (and a file that does not exist) are absent.
struct OriginSources {
  std::string server;
  std::string installerFile;  // path of the installer's file
  std::string builtin;
};

// This process's sources: server from the command line, the installer's
// file beside the executable, the build's origin.
OriginSources originSources(const std::string& server);

// Loads the configuration at path, or creates the first one (a fresh
// installation identity) when neither the file nor a sibling exists. The
// server option of the sources is allowed only at the first start; nothing
// of the sources is read once a configuration exists.
Result<Config> ensureConfig(const std::string& path, const OriginSources& origins);
// The same with this process's sources (originSources(server)).
Result<Config> ensureConfig(const std::string& path, const std::string& server);

}  // namespace bv
