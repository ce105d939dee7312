/*
 * Checks when a ScheduleRunner queues the blocks of a schedule document. Most tests store a JSON
 * document, feed the runner chosen Korea times through tick or runDue, and compare what was
 * queued. takeQueued also empties the list, so a check sees only what came since the one before.
 * tick skips a minute whose stamp it recorded last, while runDue evaluates the given minute on
 * every call. DailyProgrammes asks the gate block by block, and the last test lets Run tick by
 * itself on a clock that the test moves.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/guard.h"
#include "gtest/gtest.h"
#include "schedule/schedule_fixture.h"
#include "support/fixtures.h"

namespace bv {
namespace {

using stest::kst;
using stest::Queued;
using ScheduleTimingTest = stest::ScheduleTest;

// With no weekdays or dates the block is due at 08:30 on any date, which lets the tests below move
// from day to day with the same text.
const char* kAt0830 = R"({"enable":true,"blocks":[{"start_hour":8,"start_min":30}]})";

TEST_F(ScheduleTimingTest, SixTicksOfAMinuteEvaluateItOnce) {
  activate();
  store(kAt0830);
  for (int s = 0; s < 60; s++) runner->tick(kst(2025, 3, 5, 8, 30, s));
  for (int s = 0; s < 60; s++) runner->tick(kst(2025, 3, 5, 8, 31, s));
  EXPECT_EQ(takeQueued(), (std::vector<Queued>{{0, "202503050830"}}));
  // No block is due at 08:31, yet its stamp is recorded. Only the last stamp counts, so the return
  // to 08:30:02 below differs from it and queues block 0 a second time.
  EXPECT_EQ(runner->lastRunMinute(), "202503050831");
  // A clock set back into the minute evaluates it again.
  runner->tick(kst(2025, 3, 5, 8, 30, 2));
  EXPECT_EQ(takeQueued(), (std::vector<Queued>{{0, "202503050830"}}));
}

// Plays the whole minute 08:30 second by second for each case, changing the active state or the
// document on the way. A minute can start only on a tick of seconds 0 to 5, and an inactive agent
// leaves it unused: active from :03 still runs it, active from :07 is too late.
TEST_F(ScheduleTimingTest, OnlySecondsZeroToFiveAndOnlyWhileActive) {
  store(kAt0830);
  struct Case {
    const char* name;
    int activeAt;  // second of 08:30 at which the agent is switched on; -1 never
    bool enable;   // enable at the start of the minute
    int enableAt;  // second at which enable is switched on; -1 not
    bool runs;
  } cases[] = {
      {"active all along", 0, true, -1, true},
      {"switched active at :03", 3, true, -1, true},
      {"switched active at :05", 5, true, -1, true},
      {"switched active at :07", 7, true, -1, false},
      {"never active", -1, true, -1, false},
      {"enable false", 0, false, -1, false},
      // The stamp is recorded with enable false: the minute is used up.
      {"enable switched on at :03", 0, false, 3, false},
  };
  // Raised before use, so the seven cases run on 2 to 8 March. With a date of its own, no case
  // meets a stamp recorded by the one before.
  int day = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    activate(false);
    store(c.enable ? kAt0830 : R"({"enable":false,"blocks":[{"start_hour":8,"start_min":30}]})");
    day++;
    for (int s = 0; s < 60; s++) {
      // Both switches come before the tick of the same second, so activation at :05 is seen by the
      // tick at :05, the last one that can start the minute.
      if (s == c.activeAt) activate();
      if (s == c.enableAt) store(kAt0830);
      runner->tick(kst(2025, 3, day, 8, 30, s));
    }
    EXPECT_EQ(takeQueued().size(), c.runs ? 1u : 0u);
    // The next minute's block runs whenever the agent is active and enabled.
    if (c.enableAt >= 0) {
      // A block at 08:31 shows that switching enable on late cost the agent 08:30 alone.
      store(R"({"enable":true,"blocks":[{"start_hour":8,"start_min":31}]})");
      runner->tick(kst(2025, 3, day, 8, 31, 0));
      EXPECT_EQ(takeQueued().size(), 1u);
    }
  }
}

// Checks the positions in the blocks array that one evaluation queues. The weekdays mask has bit 1
// << weekday with Sunday as 0: 5 March 2025 is a Wednesday, so 8 matches and 1 does not. The
// minute of a skip run counts from midnight, 510 being 8 * 60 + 30. An excluded range leaves out
// its end hour, so 11:59 is held and 12:00 plays. 31 March is the fifth Monday, after 3, 10, 17
// and 24. A block without a start time is due at 00:00.
TEST_F(ScheduleTimingTest, DueBlocksInOrderExclusionsSkipsAndErrors) {
  activate();
  struct Case {
    const char* name;
    const char* document;
    TimePoint t;
    std::vector<size_t> queued;
  } cases[] = {
      {"every due block in order",
       R"({"enable":true,"blocks":[{"start_hour":8,"start_min":30},{"start_hour":9},
          {"start_hour":8,"start_min":30,"weekdays":8},"x",[],{"start_hour":8,"start_min":30,
          "enabled":false},{"start_hour":8,"start_min":30,"disabled":1},
          {"start_hour":8,"start_min":30,"weekdays":1}]})",
       kst(2025, 3, 5, 8, 30),
       {0, 2}},
      {"enable not JSON true",
       R"({"enable":1,"blocks":[{"start_hour":8,"start_min":30}]})",
       kst(2025, 3, 5, 8, 30),
       {}},
      {"excluded 09-12: 11:59",
       R"({"enable":true,"blocks":[{"start_hour":11,"start_min":59},{"start_hour":12}],
          "excluded_dates":[{"date":"2025-03-05","start_hour":9,"end_hour":12}]})",
       kst(2025, 3, 5, 11, 59),
       {}},
      {"excluded 09-12: 12:00",
       R"({"enable":true,"blocks":[{"start_hour":11,"start_min":59},{"start_hour":12}],
          "excluded_dates":[{"date":"2025-03-05","start_hour":9,"end_hour":12}]})",
       kst(2025, 3, 5, 12, 0),
       {1}},
      {"last Monday excluded, daily blocks too",
       R"({"enable":true,"blocks":[{"start_hour":10},{"start_hour":10,"daily_id":2}],
          "daily_dates":[{"date":"2025-03-31","schedule_id":2}],
          "exclude_rules":[{"kind":"nth","nth":5,"weekday":1}]})",
       kst(2025, 3, 31, 10, 0),
       {}},
      {"skip run: every block of 08:30 today",
       R"({"enable":true,"blocks":[{"start_hour":8,"start_min":30},{"start_hour":8,"start_min":30}],
          "skip_runs":[{"date":"2025-03-05","minute":510}]})",
       kst(2025, 3, 5, 8, 30),
       {}},
      {"skip run of today does not touch tomorrow",
       R"({"enable":true,"blocks":[{"start_hour":8,"start_min":30},{"start_hour":8,"start_min":30}],
          "skip_runs":[{"date":"2025-03-05","minute":510}]})",
       kst(2025, 3, 6, 8, 30),
       {0, 1}},
      {"a failing block does not stop the next",
       R"({"enable":true,"blocks":[{"fail":"track 5 missing"},{}]})",
       kst(2025, 3, 5, 0, 0),
       {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storeFile(c.document);
    // Several cases share 08:30 on 5 March; runDue evaluates it anew for each, where tick would go
    // by the recorded stamp.
    runner->runDue(c.t);
    std::vector<size_t> got;
    for (const Queued& q : takeQueued()) got.push_back(q.index);
    EXPECT_EQ(got, c.queued);
  }
  // Relies on the failing case being the last in the table: its error stays on the board although
  // the block after it was queued without one.
  EXPECT_EQ(app.board().status().error, "track 5 missing");
}

// 2025-03-05 has daily programme 7 with blocks at 09:00 and 11:00.
std::string dailyDocument(bool before, bool after) {
  // The steps below name these blocks by position: 0 and 1 belong to programme 7, 2 to another
  // programme, 3 to 6 are base blocks. Blocks 0 and 1 carry an empty weekday mask and a long past
  // valid_to, and still have to start, since a daily start goes by its time alone. Block 6 shares
  // 09:00 with block 0 and shows that the base is held at that minute.
  return std::string(R"({"enable":true,"blocks":[
      {"daily_id":7,"start_hour":9,"weekdays":0},
      {"daily_id":7,"start_hour":11,"valid_to":"2000-01-01"},
      {"daily_id":8,"start_hour":9},
      {"start_hour":8},
      {"start_hour":11,"start_min":30},
      {"start_hour":12},
      {"start_hour":9}],
    "daily_dates":[{"date":"2025-03-05","schedule_id":7,"base_before":)") +
         (before ? "true" : "false") + R"(,"base_after":)" + (after ? "true" : "false") + "}]}";
}

// Works out the due blocks from dailyGate and the two match functions, with the busy state given
// by each step. With base_after, 11:30 is past the last start at 11:00: if idle, the base is
// released and block 4 plays, and block 5 then plays at 12:00 even while busy, because the release
// is kept.
TEST_F(ScheduleTimingTest, DailyProgrammes) {
  struct Step {
    int hour, minute;
    bool busy;
    std::vector<size_t> queued;
  };
  struct Case {
    const char* name;
    bool before, after;
    std::vector<Step> steps;  // one date, in order
  } cases[] = {
      {"neither: base blocks held all day",
       false,
       false,
       {{8, 0, false, {}}, {9, 0, false, {0}}, {11, 0, false, {1}}, {11, 30, false, {}}}},
      {"base_before: base plays until the first daily start",
       true,
       false,
       {{8, 0, false, {3}}, {9, 0, false, {0}}, {11, 30, false, {}}}},
      {"base_after: released once past the last start and idle",
       false,
       true,
       {{8, 0, false, {}}, {11, 0, false, {1}}, {11, 30, false, {4}}, {12, 0, true, {5}}}},
      {"base_after: busy at 11:30 holds, idle at 12:00 releases",
       false,
       true,
       {{11, 30, true, {}}, {12, 0, false, {5}}}},
      {"base_after: not at the last start minute itself",
       false,
       true,
       {{11, 0, false, {1}}, {11, 30, true, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The release is state of the runner, so a runner shared between cases would carry it from one
    // base_after case into the next.
    ScheduleRunner fresh(app.settings(), app.board(), app.clock(), defaultScheduleDocument());
    std::vector<size_t> got;
    bool busy = false;
    for (const Step& s : c.steps) {
      busy = s.busy;
      ScheduleDocument d = stest::typedDoc(dailyDocument(c.before, c.after));
      ScheduleMinute m = scheduleMinute(kst(2025, 3, 5, s.hour, s.minute));
      DailyToday today = dailyToday(d, m);
      std::vector<size_t> due;
      const std::vector<ScheduleBlock>& blocks = d.blocks;
      std::function<bool()> busyTest = [&busy] { return busy; };
      for (size_t i = 0; i < blocks.size(); i++) {
        DailyGate gate = fresh.dailyGate(today, blocks[i].rule, m, busyTest);
        // The gate decides which rule applies: a regular block must match its weekdays and dates
        // too, a daily one only its start time. Any other answer holds the block for this minute.
        bool isDue = (gate == DailyGate::kRegular && matchesBlock(blocks[i].rule, m)) ||
                     (gate == DailyGate::kDailyStart && dailyStartsAt(blocks[i].rule, m));
        if (isDue) due.push_back(i);
      }
      EXPECT_EQ(due, s.queued) << s.hour << ":" << s.minute;
    }
    // The release lasts for the date only.
    if (c.after && !fresh.dailyAfterKey().empty()) {
      // The key is empty where the base was never released, as in the last case, which is busy at
      // 11:30.
      EXPECT_EQ(fresh.dailyAfterKey(), "2025-03-05");
    }
  }
}

// The same release through runDue, with the audio engine itself telling whether it is busy. The
// queued clip holds the base at 11:30 and leaves the key empty; StopAll ends that, so 12:00
// releases the base and records the date.
TEST_F(ScheduleTimingTest, DailyReleaseWaitsForTheVoiceQueue) {
  activate();
  store(dailyDocument(false, true));
  // A voice clip queued and never pulled: the engine reports voice playing.
  ASSERT_FALSE(app.audio().enqueueClip(bvtest::fixture("silence-1s.mp3"), Duration(0)));
  runner->runDue(kst(2025, 3, 5, 11, 30));
  EXPECT_TRUE(takeQueued().empty());
  EXPECT_EQ(runner->dailyAfterKey(), "");
  app.audio().StopAll();
  runner->runDue(kst(2025, 3, 5, 12, 0));
  EXPECT_EQ(takeQueued(), (std::vector<Queued>{{5, "202503051200"}}));
  EXPECT_EQ(runner->dailyAfterKey(), "2025-03-05");
  // A new date earns its release anew.
  ASSERT_FALSE(app.audio().enqueueClip(bvtest::fixture("silence-1s.mp3"), Duration(0)));
  // On 6 March the last start, 09:00, is long past at 12:00, but the new clip keeps the engine
  // busy. Block 1 would be queued if the release of 5 March still held.
  store(R"({"enable":true,"blocks":[{"daily_id":7,"start_hour":9},{"start_hour":12}],
            "daily_dates":[{"date":"2025-03-06","schedule_id":7,"base_after":true}]})");
  runner->runDue(kst(2025, 3, 6, 12, 0));
  EXPECT_TRUE(takeQueued().empty());
}

// The only block of programme 4 is disabled, so the day has no first or last daily start. Either
// flag then lets the base block play at 10:00; with both false it stays held, though the programme
// itself has nothing to play.
TEST_F(ScheduleTimingTest, DailyProgrammeWithoutEnabledBlocks) {
  struct Case {
    const char* flags;
    size_t queued;
  } cases[] = {
      {R"("base_before":false,"base_after":false)", 0},
      {R"("base_before":true)", 1},
      {R"("base_after":true)", 1},
  };
  for (const auto& c : cases) {
    store(std::string(R"({"enable":true,"blocks":[{"start_hour":10},
        {"daily_id":4,"start_hour":9,"enabled":false}],
        "daily_dates":[{"date":"2025-03-05","schedule_id":4,)") +
          c.flags + "}]}");
    runner->runDue(kst(2025, 3, 5, 10, 0));
    EXPECT_EQ(takeQueued().size(), c.queued) << c.flags;
  }
}

// A fake clock that counts the waits begun on it: a wait begun after the
// clock moved on means the ticker has finished the step that move woke.
class CountingClock : public bvtest::FakeClock {
 public:
  using FakeClock::FakeClock;
  bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint deadline,
                 const std::function<bool()>& pred) override {
    // Counted before blocking, so a higher count tells the test that the ticker is back at its
    // wait.
    waits++;
    return FakeClock::waitUntil(lk, cv, deadline, pred);
  }
  // Atomic because the ticker's thread raises it while the test's thread polls it.
  std::atomic<int> waits{0};
};

// Starts three seconds before 08:30, so the third advance reaches the minute and the later ones
// stay inside it; one queued entry shows that Run does not repeat it.
TEST_F(ScheduleTimingTest, RunTicksOnTheClockUntilCancelled) {
  CountingClock ticks{kst(2025, 3, 5, 8, 29, 57)};
  auto [a, err] = bvtest::buildAgent(path, "1.0.25", silentSink(), cfg, ticks);
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(a.settings().setActive(true));
  ScheduleRunner timed(a.settings(), a.board(), a.clock(), defaultScheduleDocument());
  std::vector<Queued> got;
  // Called on the scheduler thread without a lock, so got may be read only after the join.
  timed.setQueueBlock([&got](const ScheduleBlock&, size_t index, TimePoint t) {
    got.push_back({index, scheduleMinute(t).stamp});
    return Error();
  });
  ASSERT_FALSE(timed.Save(kAt0830));
  auto [ctx, cancel] = withCancel(Context());
  std::thread loop = startThread("scheduler", [&timed, c = ctx] { timed.Run(c); });
  // Through 08:30:08, one second at a time, each step finished before the next.
  for (int i = 0; i < 12; i++) {
    // Waits until the ticker has begun a wait or is already in one. The count is then taken again
    // before the advance, so that the second loop ends only on a wait begun after the time moved.
    int begun = ticks.waits;
    while (ticks.waits == begun && ticks.sleepers() == 0) std::this_thread::yield();
    begun = ticks.waits;
    ticks.advance(std::chrono::seconds(1));
    while (ticks.waits == begun) std::this_thread::yield();
  }
  cancel();
  loop.join();
  EXPECT_EQ(got, (std::vector<Queued>{{0, "202503050830"}}));
  EXPECT_EQ(timed.lastRunMinute(), "202503050830");
}

}  // namespace
}  // namespace bv
