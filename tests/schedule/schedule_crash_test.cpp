// A process killed while saving the schedule leaves the stored document
// whole and loadable: the one it had or the one being saved, never a mix.
#include <chrono>
#include <cstdio>
#include <string>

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
// save, the other half as soon as the temporary file appears (a save spends
// only about a tenth of its time between opening the temporary file and the
// rename; parsing and encoding take the rest).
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
    stored[i] = fs::readFile(path).value();
    ASSERT_GT(stored[i].size(), texts[i].size());
  }
  int current = 0;

  // Under Wine a process takes most of a second to start and end: half as
  // many kills there. After 30 seconds (sanitizers, a busy machine) the test
  // stops at the next kill, but not before 6.
  bvtest::KillLoop loop(BV_TEST_HELPER_EXE, bvtest::underWine() ? 20 : 40, std::chrono::seconds(30),
                        6);
  int interrupted[2] = {0, 0};  // random, aimed kills after which the temporary file remained
  int fullyWritten = 0;         // ... holding the whole new document, not yet renamed
  int changed = 0;              // kills after which the store held the other document
  int held[2] = {0, 0};         // kills after which the store held A, B
  while (loop.more()) {
    const bool aimed = loop.nextAimed();
    // A temporary file after the kill is then this helper's. (Leftovers of
    // earlier crashes are ALeftOverTemporaryFileDoesNotDisturbLoadingOrSaving's.)
    if (fs::lexists(tmp).value()) {
      ASSERT_FALSE(fs::removeFile(tmp));
    }
    // The helper saves the document the store does not hold first, then the
    // two in turn: every save changes the stored document.
    const int next = 1 - current;
    ASSERT_NO_FATAL_FAILURE(loop.kill(
        {"schedule-save-loop", fs::dirName(path), files[next], files[current]},
        [&] { return fs::lexists(tmp).value(); }, "write the temporary file"));
    const int kills = loop.kills();

    // An agent starting now loads a whole document, the file as it is.
    ScheduleRunner restarted(app.settings(), app.board(), app.clock(), defaultScheduleDocument());
    Error err = restarted.load();
    ASSERT_FALSE(err) << "after kill " << kills << ": " << err.message();
    const std::string onDisk = fs::readFile(path).value();
    EXPECT_TRUE(json::encode(restarted.document()) == onDisk) << "after kill " << kills;
    const int which = onDisk == stored[0] ? 0 : onDisk == stored[1] ? 1 : -1;
    ASSERT_NE(which, -1) << "after kill " << kills << ": a document of " << onDisk.size()
                         << " bytes that is neither A (" << stored[0].size() << ") nor B ("
                         << stored[1].size() << ")";
    ++held[which];
    if (which != current) ++changed;
    if (fs::lexists(tmp).value()) {
      // Cut short between the temporary write and the rename: beside the
      // document kept lies the beginning of the other one.
      ++interrupted[aimed];
      const std::string partial = fs::readFile(tmp).value();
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
      loop.kills(), static_cast<long long>(loop.firstSave().count()), interrupted[0],
      interrupted[1], fullyWritten, changed, held[0], held[1]);
  bvtest::reportKills("schedule saves", loop.kills());
  EXPECT_GT(changed, 0) << "the helper's saves never reached the store";
  EXPECT_GT(interrupted[0] + interrupted[1], 0)
      << "no kill landed between the temporary write and the rename";
}

}  // namespace
}  // namespace bv
