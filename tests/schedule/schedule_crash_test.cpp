// A process killed while saving the schedule leaves the stored document
// whole and loadable: the one it had or the one being saved, never a mix.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "base/fs.h"
#include "gtest/gtest.h"
#include "schedule/schedule_fixture.h"
#include "support/platform.h"
#include "support/soak.h"

namespace bv {
namespace {

using ScheduleCrashTest = stest::ScheduleTest;

// A valid document of at least `bytes` bytes: blocks with a long note of
// `letter`s, so that documents of different letters differ in every block.
// (Long notes rather than more blocks: writing the file then takes a larger
// share of a save, the rest being parsing and encoding.)
std::string largeSchedule(char letter, size_t bytes) {
  const std::string note(2000, letter);
  std::string text = R"({"enable":true,"blocks":[)";
  for (int i = 0; text.size() < bytes; ++i) {
    if (i > 0) text += ',';
    text += R"({"name":"block )" + std::to_string(i) + R"(","start_hour":)" +
            std::to_string(i % 24) + R"(,"items":[{"type":"tts","tts_track":)" +
            std::to_string(i % 100 + 1) + R"(},{"type":"chime"}],"again_track":0,"note":")" + note +
            R"("})";
  }
  return text + "]}";
}

// Half the kills land at a random moment of the helper's first or second
// save. A save spends only about a tenth of its time between opening the
// temporary file and the rename (parsing and encoding take the rest), so
// the other half are aimed at that stretch: they land as soon as the
// temporary file appears, while it is being written or waits for the
// rename. Without them, a run of a few dozen random kills on a busy machine
// may never reach it.
TEST_F(ScheduleCrashTest, AKilledSaveLeavesThePreviousOrTheNewDocumentWhole) {
  const std::string path = schedulePath();
  const std::string tmp = path + ".tmp";
  const std::string texts[2] = {largeSchedule('a', 1500000), largeSchedule('b', 1000000)};
  const std::string files[2] = {dir.file("a.json"), dir.file("b.json")};
  // What the store holds after saving each one (sorted, "mac" added); A
  // is saved last and is the document the store starts with.
  std::string stored[2];
  for (int i : {1, 0}) {
    ASSERT_FALSE(fs::writeFile(files[i], texts[i]));
    store(texts[i]);
    stored[i] = fs::readFile(path).value;
    ASSERT_GT(stored[i].size(), texts[i].size());
  }
  int current = 0;

  // Under Wine a process takes most of a second to start and end: half as
  // many kills there. After 30 seconds (sanitizers, a busy machine) the test
  // stops at the next kill, but not before 6.
  const bvtest::KillPlan plan(bvtest::underWine() ? 20 : 40, std::chrono::seconds(30), 6);
  std::mt19937 rng(std::random_device{}());
  std::chrono::microseconds firstSave{0};  // how long the helper's first save took
  int kills = 0;
  int interrupted[2] = {0, 0};  // random, aimed kills after which the temporary file remained
  int fullyWritten = 0;         // ... holding the whole new document, not yet renamed
  int changed = 0;              // kills after which the store held the other document
  int held[2] = {0, 0};         // kills after which the store held A, B
  while (plan.more(kills)) {
    const bool aimed = kills % 2 == 1;
    // A temporary file after the kill is then this helper's. (Leftovers of
    // earlier crashes are ALeftOverTemporaryFileDoesNotDisturbLoadingOrSaving's.)
    if (fs::lexists(tmp).value) {
      ASSERT_FALSE(fs::removeFile(tmp));
    }
    // The helper saves the document the store does not hold first, then the
    // two in turn: every save changes the stored document.
    const int next = 1 - current;
    bvtest::Child child(BV_TEST_HELPER_EXE,
                        {"schedule-save-loop", fs::dirName(path), files[next], files[current]});
    auto saves = [&child] { return bvtest::countLines(child.outSoFar(), "saved"); };
    ASSERT_NO_FATAL_FAILURE(bvtest::awaitHelper(
        child, [&child] { return bvtest::countLines(child.outSoFar(), "saving") > 0; }, "start"));
    if (kills == 0) {
      // One save completes before the first kill, however fast this machine
      // is, and its time spreads the random kills.
      auto begun = std::chrono::steady_clock::now();
      ASSERT_NO_FATAL_FAILURE(bvtest::awaitHelper(
          child, [&] { return saves() > 0; }, "save"));
      firstSave = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - begun);
    }
    const size_t before = std::uniform_int_distribution<size_t>(0, 1)(rng);
    ASSERT_NO_FATAL_FAILURE(bvtest::awaitHelper(
        child, [&] { return saves() >= before; }, "save"));
    if (aimed) {
      ASSERT_NO_FATAL_FAILURE(bvtest::awaitHelper(
          child, [&] { return fs::lexists(tmp).value; }, "write the temporary file",
          std::chrono::microseconds(0)));
    } else {
      std::uniform_int_distribution<long long> delay(0, firstSave.count());
      std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    }
    child.kill();
    bvtest::ProcessResult r = child.wait();
    ASSERT_TRUE(r.killed) << "the helper ended on its own (exit " << r.exitCode << "): " << r.err;
    ++kills;

    // An agent starting now loads a whole document, the file as it is.
    ScheduleRunner restarted(app.get(), defaultScheduleDocument());
    Error err = restarted.load();
    ASSERT_FALSE(err) << "after kill " << kills << ": " << err.message();
    const std::string onDisk = fs::readFile(path).value;
    EXPECT_TRUE(json::encode(restarted.document()) == onDisk) << "after kill " << kills;
    const int which = onDisk == stored[0] ? 0 : onDisk == stored[1] ? 1 : -1;
    ASSERT_NE(which, -1) << "after kill " << kills << ": a document of " << onDisk.size()
                         << " bytes that is neither A (" << stored[0].size() << ") nor B ("
                         << stored[1].size() << ")";
    ++held[which];
    if (which != current) ++changed;
    if (fs::lexists(tmp).value) {
      // Cut short between the temporary write and the rename: beside the
      // document kept lies the beginning of the other one.
      ++interrupted[aimed];
      const std::string partial = fs::readFile(tmp).value;
      const std::string& other = stored[1 - which];
      EXPECT_TRUE(partial.size() <= other.size() && other.compare(0, partial.size(), partial) == 0)
          << "after kill " << kills << ": the temporary file (" << partial.size()
          << " bytes) does not begin the other document";
      if (partial.size() == other.size()) ++fullyWritten;
    }
    current = which;
  }
  std::printf(
      "%d kills (first save %lld us); the temporary file remained after %d random and %d aimed "
      "ones (%d of them whole); %d changed the document; A stored after %d, B after %d\n",
      kills, static_cast<long long>(firstSave.count()), interrupted[0], interrupted[1],
      fullyWritten, changed, held[0], held[1]);
  bvtest::reportKills("schedule saves", kills);
  EXPECT_GT(changed, 0) << "the helper's saves never reached the store";
  EXPECT_GT(interrupted[0] + interrupted[1], 0)
      << "no kill landed between the temporary write and the rename";
}

}  // namespace
}  // namespace bv
