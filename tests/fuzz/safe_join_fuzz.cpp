// Client-supplied names through fs::safeJoin (the only way a request's name
// becomes a path): the result is refused or lies inside the root, holding
// exactly the cleaned name's elements.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/fs.h"
#include "fuzz_support.h"
#include "safe_join_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = bv::fs::joinPath(bvfuzz::scratchDir(), "media");
  std::string name(bvfuzz::bytesOf(data, size));
  std::string problem = bvfuzz::safeJoinProblem(root, name);
  if (!problem.empty()) {
    fprintf(stderr, "safeJoin: %s\n", problem.c_str());
    BV_FUZZ_CHECK(problem.empty());
  }
  return 0;
}
