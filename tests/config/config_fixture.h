// Shared pieces of the configuration tests: a machine identity of the
// test's own choosing and sample records.
#pragma once

#include <string>

#include "config/config.h"
#include "config/machine_id.h"
#include "gtest/gtest.h"
#include "support/machine_id_file.h"
#include "support/sample_config.h"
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

}  // namespace bvtest
