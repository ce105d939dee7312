#include "update_folder.h"

#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "gtest/gtest.h"
#include "support/helper.h"
#include "support/platform.h"
#include "update/install_system.h"

namespace bvtest {

namespace {

const std::string& helperBytes() {
  static const std::string bytes = readAll(BV_TEST_HELPER_EXE);
  return bytes;
}

// A copy of the helper at `path` that runs `mode` and records `tag`; its
// bytes. Writing a copy of the helper takes a while, so every kind is
// written once into a folder of the test program's and linked from there
// (the updater renames and links the names, and never writes the files).
std::string writeStandIn(const std::string& path, const std::string& mode, const std::string& tag) {
  // Created on first use and shared by all later calls, so a given mode and tag are written once.
  static TempDir written;
  std::string bytes = helperBytes() + roleMarker(mode, tag);
  std::string kind = written.file(mode + "-" + tag);
  if (!exists(kind)) {
    writeAll(kind, bytes);
    // A newly written file does not take over the helper's permissions, and without the right to
    // execute it could not be started on POSIX.
    if (bv::Error err = bv::copyPermissions(BV_TEST_HELPER_EXE, kind)) {
      ADD_FAILURE() << err.message();
    }
  }
  if (bv::Error err = bv::linkFile(kind, path)) ADD_FAILURE() << err.message();
  return bytes;
}

// Keeps empty fields: "a\t\tb" gives three parts and an empty line gives one. For the last field
// tab is npos, so the length passed is far too large and substr() cuts it to the rest of the line.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    parts.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return parts;
    start = tab + 1;
  }
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here, so
// dir_ and exe must be declared ahead of the paths built from them.
UpdateFolder::UpdateFolder()
    : exe(dir_.file("bellvane-pc.exe")),
      payload(exe + ".update"),
      backup(exe + ".previous"),
      config(dir_.file("config.dpapi")) {}

UpdateFolder::~UpdateFolder() {
  // The destructor's body runs before the members are destroyed, so the programs are ended while
  // dir_ and its log still exist.
  endRecordedStarts();
}

std::string UpdateFolder::standIn(const std::string& path, const std::string& mode,
                                  const std::string& tag) {
  return writeStandIn(path, mode, tag);
}

std::vector<RecordedStart> UpdateFolder::starts() const {
  std::vector<RecordedStart> out;
  std::string log = readAll(dir_.file("starts.log"));
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    std::vector<std::string> parts = splitTabs(log.substr(start, end - start));
    start = end + 1;
    if (parts.size() < 3) {
      ADD_FAILURE() << "a start record with " << parts.size() << " fields";
      continue;
    }
    RecordedStart s;
    s.tag = parts[0];
    s.pid = std::stoll(parts[1]);
    s.cwd = parts[2];
    // Fields after the third are arguments; a record of exactly three fields gives none.
    s.args.assign(parts.begin() + 3, parts.end());
    out.push_back(std::move(s));
  }
  return out;
}

// Looks at the log before the clock, so even a limit of zero gets one look. On a timeout it
// records a failure but still returns the starts it saw, so a caller must check the size before
// indexing.
std::vector<RecordedStart> UpdateFolder::awaitStarts(size_t count,
                                                     std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<RecordedStart> got = starts();
    if (got.size() >= count) return got;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "waited for " << count << " starts, saw " << got.size();
      return got;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void UpdateFolder::endRecordedStarts() {
  for (const RecordedStart& s : starts()) killProcess(s.pid);
}

Parent::Parent() : child_(standInAt(dir_), {}) {}

std::string Parent::standInAt(const TempDir& dir) {
  std::string path = dir.file("parent.exe");
  writeStandIn(path, "update-stays-up", "parent");
  return path;
}

void Parent::end() {
  child_.kill();
  // Waits for the killed process to be gone before returning.
  child_.wait();
}

bool sameFolder(const std::string& a, const std::string& b) {
  std::error_code ec;
  // Compares the folders themselves and not their spelling. With ec given, a path that cannot be
  // examined yields false instead of an exception.
  return std::filesystem::equivalent(bv::fs::toPath(a), bv::fs::toPath(b), ec);
}

// Unlike awaitStarts(), a timeout adds no test failure; the caller has to check the result.
bool awaitGone(const std::string& path, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace bvtest
