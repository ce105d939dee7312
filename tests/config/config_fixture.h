// Shared pieces of the configuration tests: a machine identity of the
// test's own choosing and sample records.
#pragma once

#include <string>

#include "config/config.h"
#include "config/machine_id.h"
#include "gtest/gtest.h"
#include "support/machine_id_file.h"
#include "support/tempdir.h"

namespace bvtest {

// Points the machine identity at a file of this test's own for the lifetime
// of the object.
class MachineIdentity {
 public:
  explicit MachineIdentity(const std::string& id) : path_(dir_.file("machine-id")) { set(id); }
  ~MachineIdentity() { bvtest::useMachineIdFile(""); }
  MachineIdentity(const MachineIdentity&) = delete;
  MachineIdentity& operator=(const MachineIdentity&) = delete;

  // Replaces the identity, as if the file had been copied to another
  // installation.
  void set(const std::string& id) {
    writeAll(path_, id + "\n");
    bvtest::useMachineIdFile(path_);
  }
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
};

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
