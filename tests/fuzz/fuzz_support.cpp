#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "sanitizer/common_interface_defs.h"

namespace bvfuzz {

void fail(const char* what, const char* file, int line) {
  // Through the sanitizers' report, which reaches the log also when the
  // program's own standard error is closed (tools/fuzz.sh closes it: the
  // agent's log lines would fill the disk over a long run).
  std::string message =
      std::string(file) + ":" + std::to_string(line) + ": property broken: " + what;
  __sanitizer_report_error_summary(message.c_str());
  std::abort();
}

namespace {

std::string makeScratch() {
  // A memory file system where there is one: the entries that store files
  // sync them, which on a disk would cost most of every execution.
  std::error_code ec;
  std::filesystem::path base = "/dev/shm";
  if (!std::filesystem::is_directory(base, ec)) base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path p = base / ("bv-fuzz-" + std::to_string(rd()));
    if (std::filesystem::create_directory(p, ec) && !ec) return p.string();
  }
  fail("a scratch folder could be made", __FILE__, __LINE__);
}

struct Scratch {
  std::string path = makeScratch();
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

const std::string& scratchDir() {
  static Scratch scratch;
  return scratch.path;
}

void resetDir(const std::string& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder, ec);
  if (ec) fail("the scratch folder could be emptied", __FILE__, __LINE__);
}

}  // namespace bvfuzz
