// A process killed while it records the device number the server gave the
// PC (its name, saved with the configuration) leaves a configuration that
// loads with the installation's identity and one of the numbers, whole.
#include <chrono>
#include <cstdio>
#include <string>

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
// (the backup's or the new record's; support/soak.h).
TEST_F(DeviceNumberKill, AKilledSaveKeepsTheIdentityAndOneWholeNumber) {
  const std::string numbers[2] = {"PC-AAAA-1111-AAAA", "PC-BBBB-2222-BBBB"};
  const std::string temporaries[2] = {path + ".tmp", path + ".bak.tmp"};
  auto anyTemporary = [&] {
    return fs::lexists(temporaries[0]).value() || fs::lexists(temporaries[1]).value();
  };
  bvtest::KillLoop loop(BV_TEST_HELPER_EXE, bvtest::underWine() ? 12 : 30, std::chrono::seconds(20),
                        6);
  int cut[2] = {0, 0};   // random, aimed kills after which a temporary file remained
  int held[2] = {0, 0};  // kills after which the PC had number A, B
  int changed = 0;       // kills after which the number differed from the one before
  std::string last = cfg.deviceNumber;
  while (loop.more()) {
    const bool aimed = loop.nextAimed();
    for (const std::string& left : temporaries) {
      if (fs::lexists(left).value()) {
        ASSERT_FALSE(fs::removeFile(left));
      }
    }
    const int first = loop.kills() % 2;
    ASSERT_NO_FATAL_FAILURE(
        loop.kill({"device-number-loop", path, numbers[first], numbers[1 - first]}, anyTemporary,
                  "write a temporary file"));
    SCOPED_TRACE("after kill " + std::to_string(loop.kills()));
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
      loop.kills(), static_cast<long long>(loop.firstSave().count()), cut[0], cut[1], held[0],
      held[1], changed);
  bvtest::reportKills("device number", loop.kills());
  EXPECT_GE(loop.kills(), loop.fewest());
  EXPECT_GT(changed, 1) << "the helper's saves hardly reached the store";
  EXPECT_GT(cut[0] + cut[1], 0) << "no kill landed while a save was under way";
}

}  // namespace
}  // namespace bv
