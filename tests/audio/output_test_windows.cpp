// The WASAPI output, in a child process that starts it on the default
// device and pulls the engine through it. Under Wine the default device is
// ALSA's null device (see the test script), which takes the stream without
// pacing it; on a PC without any audio device the test is skipped.
#include <gtest/gtest.h>

#include <chrono>

#include "support/platform.h"
#include "support/tempdir.h"

namespace bvtest {
namespace {

TEST(AudioOutputRun, PullsTheEngineThroughWasapi) {
  Child child(BV_TEST_HELPER_EXE, {"audio-output"});
  ProcessResult r = child.wait(std::chrono::seconds(60));
  if (r.exitCode == 2 && !underWine()) {
    GTEST_SKIP() << "no audio output: " << r.err;
  }
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
}  // namespace bvtest
