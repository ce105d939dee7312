// The WASAPI output against whatever default device the system has (under
// Wine: its null driver). The device pulls the engine on its own thread
// until the close action.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/audio_output.h"
#include "engine_support.h"

namespace bvtest {
namespace {

using namespace std::chrono_literals;

TEST(AudioOutputRun, PullsTheEngineThroughTheDefaultDevice) {
  EngineRig e;
  e.table.add("/v/track1.mp3", constClip("track1.mp3", 4410, 0.25));
  ASSERT_FALSE(e->enqueueClip("/v/track1.mp3", 0s));
  auto [close, err] = bv::newOutputSink(*e);
  if (err) GTEST_SKIP() << "no default audio device: " << err.message();
  for (int i = 0; i < 5000 && e->VoicePlaying(); i++) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(e->VoicePlaying());
  EXPECT_FALSE(close());
  EXPECT_FALSE(close());
}

}  // namespace
}  // namespace bvtest
