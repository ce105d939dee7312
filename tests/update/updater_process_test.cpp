// The real agent executable as the updater, a process of its own: started
// by launchUpdateHelper the way the agent starts it, and ended at once at
// points of the swap.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "support/platform.h"
#include "support/soak.h"
#include "support/tempdir.h"
#include "update/install_system.h"
#include "update/update_record.h"
#include "update/updater.h"
#include "update_folder.h"

namespace bv {
namespace {

using bvtest::exists;
using bvtest::readAll;
using bvtest::RecordedStart;
using bvtest::UpdateFolder;
using namespace std::chrono_literals;

TEST(LaunchUpdateHelper, TheAgentsCopyInstallsOnceTheAgentHasEnded) {
  UpdateFolder f;
  std::string agent = readAll(BV_AGENT_EXE);
  bvtest::writeAll(f.exe, agent);
  ASSERT_FALSE(copyPermissions(BV_AGENT_EXE, f.exe));
  std::string fresh = f.standIn(f.payload, "update-stays-up", "new");
  bvtest::Parent parent;

  Error err = launchUpdateHelper(f.exe, f.payload, f.exe, parent.pid(), f.config, sha256Hex(fresh));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(readAll(f.exe + ".updater.exe"), agent);
  // While the agent's process runs, nothing changes.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(readAll(f.payload), fresh);
  EXPECT_FALSE(exists(f.backup));

  parent.end();
  std::vector<RecordedStart> starts = f.awaitStarts(1, 60s);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].tag, "new");
  EXPECT_EQ(starts[0].args, (std::vector<std::string>{"--config", f.config}));
  EXPECT_TRUE(bvtest::sameFolder(starts[0].cwd, f.dir())) << starts[0].cwd;
  // The new one outlives the health window: its backup goes.
  EXPECT_TRUE(bvtest::awaitGone(f.backup, 60s));
  EXPECT_EQ(readAll(f.exe), fresh);
  EXPECT_FALSE(exists(f.payload));
  // The updater's copy stays, to be overwritten by the next update.
  EXPECT_EQ(readAll(f.exe + ".updater.exe"), agent);
}

// The payload is swapped for another program while the updater waits for
// the agent to end, the hours before the update window: the updater, the
// agent's own program in a process of its own, installs nothing, starts the
// executable that was there and leaves the agent the reason.
TEST(LaunchUpdateHelper, APayloadSwappedBeforeTheAgentEndsIsNeverInstalled) {
  UpdateFolder f;
  // The agent's program, from which the updater is copied; the executable
  // it updates is a stand-in that records its starts.
  std::string agentCopy = f.file("agent-program.exe");
  bvtest::writeAll(agentCopy, readAll(BV_AGENT_EXE));
  ASSERT_FALSE(copyPermissions(BV_AGENT_EXE, agentCopy));
  std::string old = f.standIn(f.exe, "update-stays-up", "old");
  std::string verified = f.standIn(f.payload, "update-stays-up", "new");
  bvtest::Parent parent;

  Error err =
      launchUpdateHelper(agentCopy, f.payload, f.exe, parent.pid(), f.config, sha256Hex(verified));
  ASSERT_FALSE(err) << err.message();
  std::string intruder = f.file("intruder.exe");
  f.standIn(intruder, "update-stays-up", "intruder");
  ASSERT_FALSE(fs::renameReplace(intruder, f.payload));
  parent.end();

  std::vector<RecordedStart> starts = f.awaitStarts(1, 60s);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].tag, "old");
  EXPECT_EQ(starts[0].args, (std::vector<std::string>{"--config", f.config}));
  EXPECT_TRUE(bvtest::awaitGone(f.payload, 30s));
  EXPECT_EQ(readAll(f.exe), old);
  EXPECT_FALSE(exists(f.backup));
  auto [result, readErr] = takeUpdaterResult(f.exe);
  ASSERT_FALSE(readErr) << readErr.message();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->rolledBack);
  EXPECT_EQ(result->error, "update payload changed after verification");
  // Nothing else started afterwards.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(f.starts().size(), 1u);
}

// Spins (a sleep is far coarser than the steps of a swap).
void spinFor(std::chrono::microseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// The updater ended without warning at points of the swap and of the
// rollback: every time the executable is there whole, old or new, and a
// backup left behind is the whole old executable.
TEST(UpdaterKill, LeavesAWholeExecutableWhereverItStops) {
  const bool wine = bvtest::underWine();
  const int rounds =
      static_cast<int>(bvtest::settingFromEnvironment("BV_KILL_ROUNDS", wine ? 12 : 21));
  // Time for the updater to start and reach its wait for the agent.
  const auto settle = wine ? 1500ms : 150ms;
  // The growing delay before the updater is ended.
  const std::chrono::microseconds step = wine ? 4000us : 200us;
  int leftOld = 0;
  int leftNew = 0;
  int leftBackup = 0;
  for (int i = 0; i < rounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    // Rounds in turn: at the moment the backup appears (the swap is under
    // way), a growing delay after the agent's end, and a growing delay after
    // a new executable that ends at once has started (the rollback). The
    // delays grow over seven rounds of each kind, then start again.
    int aim = i % 3;
    int growth = (i / 3) % 7;
    UpdateFolder f;
    std::string old = f.standIn(f.exe, "update-stays-up", "old");
    std::string fresh = f.standIn(f.payload, aim == 2 ? "update-exits" : "update-stays-up", "new");
    bvtest::Parent parent;
    bvtest::Child updater(BV_AGENT_EXE, {"--apply-update", f.payload, f.exe,
                                         std::to_string(parent.pid()), sha256Hex(fresh), f.config});
    std::this_thread::sleep_for(settle);
    parent.end();
    if (aim == 0) {
      auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!exists(f.backup) && std::chrono::steady_clock::now() < deadline) {
      }
      ASSERT_TRUE(exists(f.backup)) << updater.errSoFar();
    } else if (aim == 1) {
      spinFor(step * growth);
    } else {
      f.awaitStarts(1);
      spinFor(step * growth);
    }
    updater.kill();
    updater.wait();

    std::string now = readAll(f.exe);
    ASSERT_TRUE(now == old || now == fresh) << "the executable has " << now.size() << " bytes";
    bool isOld = now == old;
    (isOld ? leftOld : leftNew)++;
    // The payload is renamed into place in one step (and a rollback only
    // follows that).
    if (aim != 2) {
      EXPECT_EQ(exists(f.payload), isOld);
    } else if (!isOld) {
      EXPECT_FALSE(exists(f.payload));
    }
    if (exists(f.backup)) {
      ++leftBackup;
      EXPECT_EQ(readAll(f.backup), old);
    }
    EXPECT_FALSE(exists(f.backup + ".tmp"));
  }
  std::cout << "left old " << leftOld << ", new " << leftNew << ", with a backup " << leftBackup
            << "\n";
  bvtest::reportKills("update swap", rounds);
}

}  // namespace
}  // namespace bv
