// What the tests need to know about the system they run on, and the few
// file-system set-ups that differ between systems.
#pragma once

#include <string>

#include "gtest/gtest.h"

namespace bvtest {

// True when the test program runs under Wine rather than on Windows.
bool underWine();

// Creates a symbolic link at `link` pointing to `target` (which need not
// exist). Returns an error text, empty on success. On Windows this needs the
// right to create links (developer mode or an elevated process).
std::string makeSymlink(const std::string& target, const std::string& link);

// A path inside `dir` that the system refuses to examine (an error that is
// not "does not exist"): below a regular file on POSIX, a name with a
// character that Windows does not allow on Windows.
std::string uninspectablePath(const std::string& dir);

}  // namespace bvtest

// Skips the rest of a test under Wine, for behaviour that Wine does not
// reproduce; `reason` says which.
#define BV_SKIP_UNDER_WINE(reason) \
  if (::bvtest::underWine()) GTEST_SKIP() << "not under Wine: " << (reason)
