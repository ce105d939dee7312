// A process killed while it records the device number the server gave the
// PC (its name, saved with the configuration) leaves a configuration that
// loads with the installation's identity and one of the numbers, whole.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "base/fs.h"
#include "config/config.h"
#include "gtest/gtest.h"
#include "support/configured_test.h"
#include "support/platform.h"
#include "support/soak.h"

namespace bv {
namespace {

using DeviceNumberKill = bvtest::ConfiguredTest;

// Half the kills land at a random moment of the helper's first or second
// save, the other half as soon as one of the save's temporary files appears
// (the backup's or the new record's).
TEST_F(DeviceNumberKill, AKilledSaveKeepsTheIdentityAndOneWholeNumber) {
  const std::string numbers[2] = {"PC-AAAA-1111-AAAA", "PC-BBBB-2222-BBBB"};
  const std::string temporaries[2] = {path + ".tmp", path + ".bak.tmp"};
  auto anyTemporary = [&] {
    return fs::lexists(temporaries[0]).value || fs::lexists(temporaries[1]).value;
  };
  const bvtest::KillPlan plan(bvtest::underWine() ? 12 : 30, std::chrono::seconds(20), 6);
  std::mt19937 rng(std::random_device{}());
  std::chrono::microseconds firstSave{0};
  int kills = 0;
  int cut[2] = {0, 0};   // random, aimed kills after which a temporary file remained
  int held[2] = {0, 0};  // kills after which the PC had number A, B
  int changed = 0;       // kills after which the number differed from the one before
  std::string last = cfg.deviceNumber;
  while (plan.more(kills)) {
    const bool aimed = kills % 2 == 1;
    for (const std::string& left : temporaries) {
      if (fs::lexists(left).value) {
        ASSERT_FALSE(fs::removeFile(left));
      }
    }
    bvtest::Child child(BV_TEST_HELPER_EXE,
                        {"device-number-loop", path, numbers[kills % 2], numbers[1 - kills % 2]});
    auto saves = [&child] { return bvtest::countLines(child.outSoFar(), "saved"); };
    ASSERT_NO_FATAL_FAILURE(bvtest::awaitHelper(
        child, [&child] { return bvtest::countLines(child.outSoFar(), "saving") > 0; }, "start"));
    if (kills == 0) {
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
      ASSERT_NO_FATAL_FAILURE(bvtest::awaitHelper(child, anyTemporary, "write a temporary file",
                                                  std::chrono::microseconds(0)));
    } else {
      std::uniform_int_distribution<long long> delay(0, firstSave.count());
      std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    }
    child.kill();
    bvtest::ProcessResult r = child.wait();
    ASSERT_TRUE(r.killed) << "the helper ended on its own (exit " << r.exitCode << "): " << r.err;
    ++kills;
    SCOPED_TRACE("after kill " + std::to_string(kills));
    if (anyTemporary()) ++cut[aimed];

    // An agent starting now loads the record, and so would one that falls
    // back on the backup.
    auto [now, err] = loadConfig(path);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(now.agentID, cfg.agentID);
    EXPECT_EQ(now.token, cfg.token);
    EXPECT_EQ(now.serverURL, cfg.serverURL);
    EXPECT_EQ(now.dataDir, cfg.dataDir);
    const int which = now.deviceNumber == numbers[0] ? 0 : now.deviceNumber == numbers[1] ? 1 : -1;
    ASSERT_NE(which, -1) << "device number " << now.deviceNumber;
    ++held[which];
    if (now.deviceNumber != last) ++changed;
    last = now.deviceNumber;
    auto [backup, readErr] = fs::readFile(path + ".bak");
    ASSERT_FALSE(readErr) << readErr.message();
    auto [older, olderErr] = decodeConfig(backup);
    ASSERT_FALSE(olderErr) << olderErr.message();
    EXPECT_EQ(older.agentID, cfg.agentID);
    EXPECT_EQ(older.token, cfg.token);
  }
  std::printf(
      "%d kills (first save %lld us); a temporary file remained after %d random and %d aimed "
      "ones; number A after %d, B after %d; %d changed it\n",
      kills, static_cast<long long>(firstSave.count()), cut[0], cut[1], held[0], held[1], changed);
  bvtest::reportKills("device number", kills);
  EXPECT_GE(kills, plan.fewest());
  EXPECT_GT(changed, 1) << "the helper's saves hardly reached the store";
  EXPECT_GT(cut[0] + cut[1], 0) << "no kill landed while a save was under way";
}

}  // namespace
}  // namespace bv
