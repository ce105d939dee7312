// What the tests need to know about the system they run on, and the few
// file-system set-ups that differ between systems.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace bvtest {

// True when the test program runs under Wine rather than on Windows.
bool underWine();

// Ends the process with the id at once, without any clean-up on its side
// (SIGKILL; TerminateProcess on Windows), for a process the test did not
// start itself; a child of this process is reaped. Nothing happens when no
// such process runs.
void killProcess(int64_t pid);
// Ends every process whose program file lies inside the folder (processes
// that a process the test started has started in turn, even ones that never
// got as far as telling the test about themselves).
void killProcessesIn(const std::string& dir);

// The memory of this process that is resident (the working set on
// Windows), in bytes; -1 when the system does not say.
int64_t residentBytes();

// Creates a symbolic link at `link` pointing to `target` (which need not
// exist). Returns an error text, empty on success. On Windows this needs the
// right to create links (developer mode or an elevated process).
std::string makeSymlink(const std::string& target, const std::string& link);

// A path inside `dir` that the system refuses to examine (an error that is
// not "does not exist"): below a regular file on POSIX, a name with a
// character that Windows does not allow on Windows.
std::string uninspectablePath(const std::string& dir);

// The kinds of link to a folder this system has: "symbolic link"
// everywhere, and on Windows also "junction".
std::vector<std::string> folderLinkKinds();
// Creates a link of that kind at `link` to the folder `target`. Returns an
// error text, empty on success.
std::string makeFolderLink(const std::string& kind, const std::string& target,
                           const std::string& link);

// Creates a file (or with folder, a folder) in `dir` whose name is `before`,
// then something that does not convert to UTF-8, then `after`: bytes that
// are not UTF-8 on POSIX, a lone UTF-16 surrogate on Windows. Returns an
// error text, empty on success.
std::string makeUnconvertibleEntry(const std::string& dir, const std::string& before,
                                   const std::string& after, bool folder);

// Keeps this process from reading the file at `path` while it lives, as a
// virus scanner or a backup tool does for a moment: on Windows an open
// handle that shares nothing, on POSIX the read permission taken away (which
// root does not need).
class ReadBlock {
 public:
  explicit ReadBlock(const std::string& path);
  ~ReadBlock();
  ReadBlock(const ReadBlock&) = delete;
  ReadBlock& operator=(const ReadBlock&) = delete;
  // Empty when reading is blocked; otherwise why it is not.
  const std::string& whyNot() const { return whyNot_; }

 private:
  std::string path_;
  std::string whyNot_;
  void* handle_ = nullptr;  // Windows: the handle held
};

}  // namespace bvtest

// Skips the rest of a test under Wine, for behaviour that Wine does not
// reproduce; `reason` says which.
#define BV_SKIP_UNDER_WINE(reason) \
  if (::bvtest::underWine()) GTEST_SKIP() << "not under Wine: " << (reason)
