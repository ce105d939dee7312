// An agent built in a temporary folder (its audio output a sink that is
// never pulled) with a schedule holder whose due blocks are recorded.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "audio/audio_output.h"
#include "base/fs.h"
#include "schedule/schedule.h"
#include "schedule/schedule_time.h"
#include "support/agent_parts.h"
#include "support/configured_test.h"
#include "support/fake_clock.h"
#include "support/test_agent.h"

namespace bv::stest {

struct Queued {
  size_t index;
  std::string stamp;  // the minute that found it due
  bool operator==(const Queued&) const = default;
  friend void PrintTo(const Queued& q, std::ostream* os) { *os << q.index << "@" << q.stamp; }
};

class ScheduleTest : public bvtest::ConfiguredTest {
 protected:
  void SetUp() override {
    ConfiguredTest::SetUp();
    cfg.deviceNumber = "PC-AB12-CD34-EF56";  // an enrolled PC may be switched on
    auto [a, err] = bvtest::buildAgent(path, "1.0.25", silentSink(), cfg, clock);
    ASSERT_FALSE(err) << err.message();
    app = std::move(a);
    runner = std::make_unique<ScheduleRunner>(app.settings(), app.board(), app.clock(),
                                              defaultScheduleDocument());
    runner->setVoiceBusy([this] { return app.playback().voiceBusy(); });
    runner->setQueueBlock([this](const ScheduleBlock&, size_t index, TimePoint t) {
      std::lock_guard<std::mutex> g(mu);
      queued.push_back({index, scheduleMinute(t).stamp});
      // A block's `fail` (a member the agent does not read, kept in the
      // document) is the error its playback returns.
      json::Value document = runner->document();
      const json::Value* fail = document.find("blocks")->asArray()[index].find("fail");
      return fail != nullptr && fail->isString() ? Error::make(fail->asString()) : Error();
    });
  }

  static AudioSink silentSink() {
    return [](AudioReader&) -> Result<AudioCloseFunc> { return {[] { return Error(); }, Error()}; };
  }

  void activate(bool on = true) { ASSERT_FALSE(app.settings().setActive(on)); }

  // Stores a document through Save; it must be valid.
  void store(const std::string& text) {
    Error err = runner->Save(text);
    ASSERT_FALSE(err) << err.message();
  }

  // Stores a document as a file and loads it, as the store may hold one
  // that no longer validates.
  void storeFile(const std::string& text) {
    ASSERT_FALSE(fs::writeFile(schedulePath(), text));
    Error err = runner->load();
    ASSERT_FALSE(err) << err.message();
  }

  std::vector<Queued> takeQueued() {
    std::lock_guard<std::mutex> g(mu);
    return std::exchange(queued, {});
  }

  std::string schedulePath() const { return dir.file("data/audio-schedule.json"); }

  bvtest::FakeClock clock{kst(2025, 3, 5, 8, 0)};
  bvtest::TestAgent app;
  std::unique_ptr<ScheduleRunner> runner;
  std::mutex mu;
  std::vector<Queued> queued;
};

}  // namespace bv::stest
