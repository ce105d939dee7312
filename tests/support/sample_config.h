// A sample configuration record, shared by the tests and the fuzz programs
// (no test framework here).
#pragma once

#include <string>

#include "config/config.h"

namespace bvtest {

inline const std::string kAgentHex =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline const std::string kTokenHex =
    "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// A valid standalone record with every member set.
inline bv::Config fullConfig(const std::string& dir = "/srv/bellvane") {
  bv::Config c;
  c.serverURL = "https://bell.example.com:8443";
  c.agentID = kAgentHex;
  c.token = kTokenHex;
  c.deviceNumber = "PC-AB12-CD34-EF56";
  c.standalone = true;
  c.dataDir = dir + "/data";
  c.mediaDir = dir + "/data/media";
  c.active = true;
  c.startMinute = 240;
  c.endMinute = 300;
  c.ttsVolume = 80;
  c.musicVolume = 70;
  c.duckVolume = 128;
  c.wnVolume = 100;
  c.wn2Volume = 90;
  c.updateManifestURL = "https://dl.example.com/pc/manifest.json?ch=stable&v=<1>";
  c.updatePublicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  return c;
}

}  // namespace bvtest
