// Stand-ins for the agent's executable in the update tests: copies of the
// helper that carry their mode in their own file (see support/helper.h),
// because the updater starts them with the agent's arguments and renames
// them.
//
// update-stays-up ARGS...: records its start, then sleeps 20 seconds (or
// until killed), then exits 0.
// update-exits ARGS...: records its start and exits 1 at once.
//
// A start is recorded as one line appended to "starts.log" in the folder of
// the program's file: the tag of its role, its process id, its working
// folder and its arguments, separated by tabs.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs.h"
#include "support/helper.h"
#include "update/install_system.h"

namespace {

void recordStart(const std::vector<std::string>& args) {
  auto [self, err] = bv::fs::executablePath();
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return;
  }
  std::error_code ec;
  std::string cwd = bv::fs::fromPath(std::filesystem::current_path(ec));
  std::string line =
      bvtest::ownFileRole().tag + "\t" + std::to_string(bv::currentProcessId()) + "\t" + cwd;
  for (const auto& arg : args) line += "\t" + arg;
  std::ofstream out(bv::fs::toPath(bv::fs::joinPath(bv::fs::dirName(self), "starts.log")),
                    std::ios::binary | std::ios::app);
  out << line << "\n";
}

int staysUp(const std::vector<std::string>& args) {
  recordStart(args);
  std::this_thread::sleep_for(std::chrono::seconds(20));
  return 0;
}

int exitsAtOnce(const std::vector<std::string>& args) {
  recordStart(args);
  return 1;
}

}  // namespace

BV_HELPER_MODE("update-stays-up", staysUp);
BV_HELPER_MODE("update-exits", exitsAtOnce);
