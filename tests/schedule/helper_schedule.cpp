// Schedule modes of the test helper.
//
// schedule-save-loop DATA_DIR FIRST_FILE SECOND_FILE: saves the schedule
// documents read from FIRST_FILE and SECOND_FILE in turn, the first first,
// through the schedule holder of an agent whose data folder is DATA_DIR,
// until killed (or for at most 30 seconds), printing "saving" before the
// first save and "saved" after each. Exits 1 with the error when a file
// does not read, the agent does not build or a save fails.
#include <chrono>
#include <cstdio>

#include "base/fs.h"
#include "schedule/schedule.h"
#include "support/agent_parts.h"
#include "support/helper.h"

namespace {

int scheduleSaveLoop(const std::vector<std::string>& args) {
  if (args.size() != 3) {
    std::fprintf(stderr, "usage: schedule-save-loop DATA_DIR FIRST_FILE SECOND_FILE\n");
    return 64;
  }
  std::string documents[2];
  for (int i = 0; i < 2; ++i) {
    auto [text, err] = bv::fs::readFile(args[1 + i]);
    if (err) {
      std::fprintf(stderr, "read: %s\n", err.message().c_str());
      return 1;
    }
    documents[i] = std::move(text);
  }
  // An agent that is switched off: its sound output never starts.
  bv::Config cfg;
  cfg.active = false;
  cfg.dataDir = args[0];
  auto [app, err] = bvtest::openAgentParts(bv::fs::joinPath(args[0], "config.dpapi"), "0.0.0", cfg);
  if (err) {
    std::fprintf(stderr, "agent: %s\n", err.message().c_str());
    return 1;
  }
  bv::ScheduleRunner runner(app.settings(), app.board(), app.clock(),
                            bv::defaultScheduleDocument());
  // Tells the test that saving starts now.
  std::printf("saving\n");
  std::fflush(stdout);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
    if (bv::Error e = runner.Save(documents[i % 2])) {
      std::fprintf(stderr, "save: %s\n", e.message().c_str());
      return 1;
    }
    std::printf("saved\n");
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

BV_HELPER_MODE("schedule-save-loop", scheduleSaveLoop);
