// A process killed in the middle of saving must leave a configuration that
// loads, with the identity it had.
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "config/config.h"
#include "config_fixture.h"
#include "gtest/gtest.h"
#include "support/soak.h"

namespace {

TEST(StoreCrash, KilledSavesAlwaysLeaveALoadableIdentity) {
  bvtest::MachineIdentity machine("crash-test-machine");
  bvtest::TempDir dir;
  std::string path = dir.file("config.dpapi");
  bv::Config original = bvtest::fullConfig(dir.path());
  ASSERT_FALSE(bv::saveConfig(path, original));

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delayMs(1, 25);
  // 40 kills, or as many as 30 seconds allow but at least 30 (a busy
  // machine, Wine), unless BV_KILL_ROUNDS asks for a number.
  const bvtest::KillPlan plan(40, std::chrono::seconds(30), 30);
  int kills = 0;
  int interrupted = 0;  // kills after which a temporary sibling remained
  int saves = 0;        // rounds in which a save completed before the kill
  while (plan.more(kills)) {
    bvtest::Child child(BV_TEST_HELPER_EXE, {"config-save-loop", machine.path(), path});
    // The kill lands at a random moment after the helper has begun saving,
    // however slowly it starts (sanitizers, a busy machine).
    auto ready = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (child.outSoFar().find("saving") == std::string::npos) {
      ASSERT_TRUE(child.running()) << child.errSoFar();
      ASSERT_LT(std::chrono::steady_clock::now(), ready) << "helper did not start saving";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (kills == 0) {
      // However slow the machine, one save completes before the first kill,
      // so the run proves that saves went on between the kills.
      while (child.outSoFar().find("saved") == std::string::npos) {
        ASSERT_TRUE(child.running()) << child.errSoFar();
        ASSERT_LT(std::chrono::steady_clock::now(), ready) << "helper did not save";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));
    child.kill();
    if (child.outSoFar().find("saved") != std::string::npos) ++saves;
    bvtest::ProcessResult r = child.wait();
    ASSERT_TRUE(r.killed) << "helper ended on its own (exit " << r.exitCode << "): " << r.err;
    ++kills;
    if (bvtest::exists(path + ".tmp") || bvtest::exists(path + ".bak.tmp")) ++interrupted;

    auto [c, err] = bv::loadConfig(path);
    ASSERT_FALSE(err) << "after kill " << kills << ": " << err.message();
    EXPECT_EQ(c.agentID, original.agentID);
    EXPECT_EQ(c.token, original.token);
    EXPECT_EQ(c.deviceNumber, original.deviceNumber);
    EXPECT_EQ(c.serverURL, original.serverURL);
    EXPECT_GE(c.ttsVolume, 0);
    EXPECT_LE(c.ttsVolume, 100);
  }
  EXPECT_GE(kills, plan.fewest());
  std::printf("%d kills, %d left a temporary file behind, %d after a completed save\n", kills,
              interrupted, saves);
  bvtest::reportKills("configuration saves", kills);

  // The helper really saved in between: a backup exists.
  EXPECT_GT(saves, 0);
  EXPECT_TRUE(bvtest::exists(path + ".bak"));
}

}  // namespace
