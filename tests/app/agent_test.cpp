/*
 * Runs an Agent inside the test process on the fixture's configuration and checks how it stops and
 * how it plays. Two tests call the blocking Run and end it from outside, by cancelling its context
 * or through the tray host, and watch the sink's close function to see that the output was
 * released. The last one never calls Run: it hands the schedule a fixed time and pulls the
 * resulting samples itself.
 */
#include "app/agent.h"

#include <chrono>
#include <future>
#include <thread>

#include "base/fs.h"
#include "core/ensure_config.h"
#include "desktop/tray.h"
#include "gtest/gtest.h"
#include "support/capturing_sink.h"
#include "support/configured_test.h"
#include "support/fixtures.h"
#include "support/playback_access.h"
#include "support/servers.h"
#include "support/tempdir.h"

namespace bv {
namespace {

using namespace std::chrono;

class AgentTest : public bvtest::ConfiguredTest {
 protected:
  // A build error is recorded but does not stop the test, and the pointer is returned all the
  // same. Changes to cfg have to be made before this call.
  std::unique_ptr<Agent> build(AudioSink sink) {
    auto [agent, err] = Agent::build(path, "1.0.25", std::move(sink), cfg);
    EXPECT_FALSE(err) << err.message();
    // The name is a structured binding, not a local variable, so the move must be written out: a
    // unique_ptr cannot be copied.
    return std::move(agent);
  }
};

TEST_F(AgentTest, RunEndsWithTheCancellationAndClosesTheOutput) {
  cfg.standalone = false;
  cfg.active = true;
  bool closed = false;
  auto agent = build([&](AudioReader&) -> Result<AudioCloseFunc> {
    return {[&] {
              closed = true;
              return Error();
            },
            Error()};
  });
  auto [ctx, cancel] = withCancel(Context());
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(milliseconds(20));
    c();
  });
  // Run blocks this thread, so the cancellation has to come from the stopper thread.
  Error err = agent->Run(ctx);
  stopper.join();
  EXPECT_TRUE(is(err, errCanceled()));
  EXPECT_TRUE(closed);
}

// The tray's quit and the end of the user's session each stop the whole
// agent: every worker ends and the output closes within five seconds, and
// at the session's end before the tray has answered.
TEST_F(AgentTest, QuitAndSessionEndStopEveryWorkerWithinFiveSeconds) {
  for (bool sessionEnd : {false, true}) {
    SCOPED_TRACE(sessionEnd ? "session end" : "quit");
    cfg.standalone = false;
    cfg.active = true;
    // Atomic because the agent may close the output on another thread while this one reads the
    // flag.
    std::atomic<bool> closed{false};
    auto agent = build([&](AudioReader&) -> Result<AudioCloseFunc> {
      return {[&] {
                closed = true;
                return Error();
              },
              Error()};
    });
    ASSERT_TRUE(agent);
    std::promise<TrayHost*> up;
    // Set before Run starts, or the tray could come up unnoticed. The hook refers to this round's
    // promise, so it is cleared before the round ends.
    setTrayReadyHookForTesting([&up](TrayHost& h) { up.set_value(&h); });
    auto [ctx, cancel] = withCancel(Context());
    std::promise<Error> result;
    std::thread run([&, c = ctx] { result.set_value(agent->Run(c)); });
    auto ended = result.get_future();
    auto ready = up.get_future();
    bool trayUp = ready.wait_for(seconds(10)) == std::future_status::ready;
    setTrayReadyHookForTesting(nullptr);
    if (trayUp) {
      TrayHost* host = ready.get();
      if (sessionEnd) {
        host->endSession();
        EXPECT_TRUE(closed) << "the tray answered before the agent had stopped";
      } else {
        host->click(kTrayQuit);
      }
    } else {
      ADD_FAILURE() << "the tray never came up";
    }
    bool stopped = ended.wait_for(seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(stopped) << "Run did not end within five seconds";
    // Without this fallback a failed stop would leave the join below waiting forever.
    if (!stopped) cancel();
    run.join();
    EXPECT_FALSE(ended.get()) << "a quit is a normal end";
    EXPECT_TRUE(closed);
    // The stop came from inside the agent, so the caller's context must still be open; hence
    // cancel only after this check.
    EXPECT_FALSE(ctx.done());
    cancel();
  }
}

// The agent hands due blocks to playback: a block that fails is recorded and
// the next one of the same minute still plays.
TEST_F(AgentTest, DueBlocksPlayAndTheirErrorsAreRecorded) {
  cfg.deviceNumber = "PC-AB12-CD34-EF56";
  bvtest::CapturingSink output;
  auto agent = build(output.sink());
  ASSERT_TRUE(agent);
  ASSERT_FALSE(agent->settings().setActive(true));
  std::string track = fs::joinPath(agent->settings().config().dataDir, "tracks/track4.mp3");
  ASSERT_FALSE(fs::mkdirAll(fs::dirName(track)));
  ASSERT_FALSE(fs::copyFileSynced(bvtest::fixture("tone-440-1s.mp3"), track));
  // Both blocks are due at 8:30. Only track 4 has a file, so the first block fails and the second
  // must play.
  ASSERT_FALSE(agent->schedule().Save(
      R"({"enable":true,"blocks":[{"start_hour":8,"start_min":30,"items":[{"type":0,"track":7}]},)"
      R"({"start_hour":8,"start_min":30,"items":[{"type":0,"track":4}]}]})"));
  // 2025-03-05 08:30:02 in Korea.
  agent->schedule().runDue(TimePoint(seconds(1741131002)));
  EXPECT_TRUE(bvtest::engineOf(agent->playback()).VoicePlaying());
  EXPECT_EQ(bvtest::engineOf(agent->playback()).VoiceInfo().track, 4);
  // The 39 characters end after "stat ", which leaves out the path and the system's own text.
  EXPECT_EQ(agent->board().status().error.substr(0, 39), "broadcast audio file unavailable: stat ");
  // The first samples are dropped, so the peak is measured a little way into the tone.
  output.pull(4410);
  EXPECT_GT(bvtest::peak(output.pull(4410)), 1000);
}

}  // namespace
}  // namespace bv
