// The audio output's pull thread against a stand-in device that a test can
// make fail, vanish, come back or change, on a clock the test moves: while
// there is no device the engine is pulled at real time into silence, and
// the device is tried again at a fixed interval.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/audio_output.h"
#include "engine_support.h"
#include "support/fake_clock.h"

namespace bvtest {
namespace {

using namespace std::chrono_literals;
using bv::Duration;

constexpr size_t kPeriod = 441;  // 10 ms

// What the stand-in devices share with the test.
struct DeviceRig {
  std::mutex mu;
  bool available = true;  // opening succeeds
  bool failWrites = false;
  bool defaultMoves = false;  // reported after the next write
  int opens = 0;              // attempts
  int alive = 0;              // devices not yet closed
  int64_t written = 0;        // frames
  std::atomic<bool> holdingBuffer{false};

  bv::OpenOutputDevice opener();
};

class FakeDevice : public bv::OutputDevice {
 public:
  explicit FakeDevice(DeviceRig& rig) : rig_(rig) {}
  ~FakeDevice() override {
    std::lock_guard<std::mutex> g(rig_.mu);
    rig_.alive--;
  }
  size_t periodFrames() const override { return kPeriod; }
  bv::Error write(const uint8_t*, size_t frames) override {
    // Acquire .. release of the device buffer.
    rig_.holdingBuffer = true;
    std::lock_guard<std::mutex> g(rig_.mu);
    rig_.holdingBuffer = false;
    if (rig_.failWrites) return bv::Error::make("device unplugged");
    rig_.written += static_cast<int64_t>(frames);
    return bv::Error();
  }
  bool defaultChanged() override {
    std::lock_guard<std::mutex> g(rig_.mu);
    return rig_.defaultMoves;
  }

 private:
  DeviceRig& rig_;
};

bv::OpenOutputDevice DeviceRig::opener() {
  return [this]() -> bv::Result<std::unique_ptr<bv::OutputDevice>> {
    std::lock_guard<std::mutex> g(mu);
    opens++;
    if (!available) return bv::Error::make("no audio device");
    alive++;
    defaultMoves = false;
    return {std::make_unique<FakeDevice>(*this), bv::Error()};
  };
}

struct LoopRig {
  FakeClock clock{bv::TimePoint(std::chrono::seconds(1'700'000'000))};
  EngineRig engine{clock};
  DeviceRig device;
  bv::OutputLoop loop{*engine.engine, device.opener(), clock};

  // Moves the clock on by d and lets the loop take one turn.
  void tick(Duration d = bv::kSilentPullInterval) {
    clock.advance(d);
    loop.turn();
  }
  int opens() {
    std::lock_guard<std::mutex> g(device.mu);
    return device.opens;
  }
};

TEST(AudioOutputLoop, ALostDeviceKeepsTheQueueOnTimeAndIsTriedAtAFixedInterval) {
  LoopRig r;
  ASSERT_FALSE(r.loop.openFirst());
  r.loop.turn();
  EXPECT_EQ(r.device.written, static_cast<int64_t>(kPeriod));

  // The device goes: the turn that fails to write drops it.
  r.device.failWrites = true;
  testing::internal::CaptureStderr();
  r.loop.turn();
  EXPECT_FALSE(r.loop.hasDevice());
  EXPECT_EQ(r.device.alive, 0);
  r.device.available = false;

  // Half a second of voice queued now plays out in half a second of the
  // clock, in silence, not faster and not later.
  r.engine.table.add("/v/track1.mp3", constClip("track1.mp3", 22050, 0.5));
  ASSERT_FALSE(r.engine->enqueueClip("/v/track1.mp3", 0s));
  for (int i = 0; i < 9; i++) r.tick();
  EXPECT_EQ(r.loop.silentFrames(), 9 * 2205);
  EXPECT_TRUE(r.engine->VoicePlaying());
  r.tick();
  r.tick();
  EXPECT_FALSE(r.engine->VoicePlaying());
  EXPECT_EQ(r.loop.silentFrames(), 11 * 2205);
  // Uneven steps add up to the time that passed, to the frame.
  for (Duration d : {Duration(57ms), Duration(61ms), Duration(51'234'567ns), Duration(1s)}) {
    r.tick(d);
  }
  EXPECT_EQ(r.loop.silentFrames(), int64_t{1'719'234'567} * 44100 / 1'000'000'000);

  // Tried every kOutputRetryInterval after the loss: not before.
  EXPECT_EQ(r.opens(), 1);
  while (r.loop.silentFrames() < 2 * 44100 - 2205) r.tick();
  EXPECT_EQ(r.opens(), 1);
  r.tick();
  EXPECT_EQ(r.opens(), 2);
  for (int i = 0; i < 39; i++) r.tick();
  EXPECT_EQ(r.opens(), 2);
  r.tick();
  EXPECT_EQ(r.opens(), 3);

  // The device is back: the next try opens it and the mix goes there again.
  r.device.available = true;
  r.device.failWrites = false;
  for (int i = 0; i < 40 && !r.loop.hasDevice(); i++) r.tick();
  EXPECT_TRUE(r.loop.hasDevice());
  EXPECT_EQ(r.opens(), 4);
  int64_t silent = r.loop.silentFrames();
  int64_t written = r.device.written;
  r.loop.turn();
  EXPECT_EQ(r.device.written, written + static_cast<int64_t>(kPeriod));
  EXPECT_EQ(r.loop.silentFrames(), silent);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("audio output: device unplugged; playing on in silence"), std::string::npos)
      << log;
  EXPECT_NE(log.find("audio output: device opened again"), std::string::npos) << log;
}

TEST(AudioOutputLoop, ClockStepsBackOrFarAheadCountAsOneInterval) {
  LoopRig r;
  r.device.available = false;
  ASSERT_TRUE(r.loop.openFirst());
  testing::internal::CaptureStderr();
  r.loop.deviceFailed(bv::Error::make("no audio device"));
  testing::internal::GetCapturedStderr();
  struct Case {
    Duration step;
  } cases[] = {{-1h}, {1h}, {-50ms}, {3s}};
  for (const auto& c : cases) {
    int64_t before = r.loop.silentFrames();
    r.clock.advance(c.step);
    r.loop.turn();  // due at once: it must not wait for the clock
    EXPECT_EQ(r.loop.silentFrames() - before, 2205) << c.step.count();
  }
  // A retry planned before the clock went back is no further off than the
  // interval.
  int opens = r.opens();
  for (int i = 0; i < 40; i++) r.tick();
  EXPECT_GT(r.opens(), opens);
}

TEST(AudioOutputLoop, FollowsTheDefaultDeviceAtOnce) {
  LoopRig r;
  ASSERT_FALSE(r.loop.openFirst());
  r.loop.turn();
  {
    std::lock_guard<std::mutex> g(r.device.mu);
    r.device.defaultMoves = true;
  }
  testing::internal::CaptureStderr();
  r.loop.turn();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.opens(), 2);
  EXPECT_TRUE(r.loop.hasDevice());
  EXPECT_EQ(r.device.alive, 1);  // the old one is closed
  EXPECT_NE(log.find("the default device changed"), std::string::npos) << log;

  // A new default that cannot be opened: silence and the retry interval.
  {
    std::lock_guard<std::mutex> g(r.device.mu);
    r.device.defaultMoves = true;
    r.device.available = false;
  }
  testing::internal::CaptureStderr();
  r.loop.turn();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.opens(), 3);
  EXPECT_FALSE(r.loop.hasDevice());
  r.tick();
  EXPECT_EQ(r.loop.silentFrames(), 2205);
}

// The engine's completion callbacks run inside the pull, which is over
// before the device is handed the frames.
TEST(AudioOutputLoop, CallbacksNeverRunWhileTheDeviceHoldsItsBuffer) {
  LoopRig r;
  ASSERT_FALSE(r.loop.openFirst());
  std::vector<bool> holding;
  for (int i = 0; i < 3; i++) {
    auto [gen, err] = r.engine->CurrentGeneration();
    ASSERT_FALSE(err);
    ASSERT_FALSE(r.engine->enqueueDecodedSequence(
        clips({constClip("c", 300, 0.1)}), 0s, VoicePlace::kBehind, gen,
        [&] { holding.push_back(r.device.holdingBuffer.load()); }));
  }
  for (int i = 0; i < 4; i++) r.loop.turn();
  EXPECT_EQ(holding, (std::vector<bool>{false, false, false}));
}

// The thread around the loop: the first opening's failure is the output's;
// a close ends a silent wait at once, whatever the clock says.
TEST(AudioOutputRun, TheThreadReportsTheFirstOpeningAndClosesFromSilence) {
  FakeClock clock{bv::TimePoint(std::chrono::seconds(1'700'000'000))};
  EngineRig e(clock);
  DeviceRig device;
  device.available = false;
  auto [none, err] = bv::startOutput(*e.engine, device.opener(), clock);
  EXPECT_EQ(err.message(), "no audio device");
  EXPECT_FALSE(none);

  device.available = true;
  device.failWrites = true;
  testing::internal::CaptureStderr();
  auto [close, startErr] = bv::startOutput(*e.engine, device.opener(), clock);
  ASSERT_FALSE(startErr) << startErr.message();
  clock.awaitSleepers(1);  // lost its device, waiting in silence
  for (int i = 0; i < 5; i++) {
    clock.advance(bv::kSilentPullInterval);
    clock.awaitSleepers(1);
  }
  EXPECT_FALSE(close());
  testing::internal::GetCapturedStderr();
  std::lock_guard<std::mutex> g(device.mu);
  EXPECT_EQ(device.alive, 0);
}

}  // namespace
}  // namespace bvtest
