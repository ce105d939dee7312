// A folder with an agent executable and what an update puts beside it, for
// the updater's tests. The executables are stand-ins: copies of the test
// helper that carry their role in their own bytes (see support/helper.h and
// helper_update.cpp) and record every start in the folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace bvtest {

// One start of a stand-in, as it recorded it.
struct RecordedStart {
  std::string tag;
  int64_t pid = 0;
  std::string cwd;
  std::vector<std::string> args;
};

class UpdateFolder {
  TempDir dir_;  // first: the paths below are made from it

 public:
  UpdateFolder();
  // Ends every stand-in that recorded a start here.
  ~UpdateFolder();
  UpdateFolder(const UpdateFolder&) = delete;
  UpdateFolder& operator=(const UpdateFolder&) = delete;

  const std::string& dir() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // Writes a stand-in at `path` that runs the helper's `mode` and records
  // `tag`; returns its bytes.
  std::string standIn(const std::string& path, const std::string& mode, const std::string& tag);
  // The starts recorded so far.
  std::vector<RecordedStart> starts() const;
  // The starts once at least `count` are recorded (the test fails when that
  // takes longer than `limit`).
  std::vector<RecordedStart> awaitStarts(
      size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30));
  void endRecordedStarts();

  const std::string exe;      // E
  const std::string payload;  // E.update
  const std::string backup;   // E.previous
  const std::string config;
};

// A process that runs until the test ends it: a stand-in in a folder of its
// own (so that its start is none of an update folder's), for an updater to
// wait on as it waits on the agent.
class Parent {
 public:
  Parent();
  int64_t pid() const { return child_.pid(); }
  // Ends it at once and collects its end.
  void end();

 private:
  static std::string standInAt(const TempDir& dir);
  TempDir dir_;
  Child child_;
};

// True when the two paths name one existing folder.
bool sameFolder(const std::string& a, const std::string& b);

// Waits until `path` does not exist (false when it still does after `limit`).
bool awaitGone(const std::string& path, std::chrono::milliseconds limit);

}  // namespace bvtest
