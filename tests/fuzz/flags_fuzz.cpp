// The agent's command line from any arguments (the input split at NULs):
// a parse ends in help, an error with its reason, or values and positional
// arguments that the canonical command line of those values parses to again;
// a link stands alone.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/flags.h"
#include "fuzz_support.h"

namespace {

const char kDefaultConfig[] = "/opt/bellvane/config.dpapi";

bool sameLine(const bv::CommandLine& a, const bv::CommandLine& b) {
  return a.config == b.config && a.setup == b.setup && a.server == b.server &&
         a.applyUpdate == b.applyUpdate && a.protocol == b.protocol && a.positional == b.positional;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = bvfuzz::bytesOf(data, size);
  std::vector<std::string> args;
  if (!text.empty()) {
    for (size_t at = 0;;) {
      size_t nul = text.find('\0', at);
      args.emplace_back(text.substr(at, nul == text.npos ? text.npos : nul - at));
      if (nul == text.npos) break;
      at = nul + 1;
    }
  }
  bv::CommandLineResult r = bv::parseCommandLine(args, kDefaultConfig);
  BV_FUZZ_CHECK(!r.usage.empty());
  BV_FUZZ_CHECK((r.status == bv::ParseStatus::kError) == !r.error.empty());
  if (r.status != bv::ParseStatus::kOk) return 0;

  // The positional arguments are the arguments' tail.
  BV_FUZZ_CHECK(r.line.positional.size() <= args.size());
  BV_FUZZ_CHECK(std::equal(r.line.positional.begin(), r.line.positional.end(),
                           args.end() - static_cast<std::ptrdiff_t>(r.line.positional.size())));

  // A link stands alone: everything else keeps its default.
  if (!r.line.protocol.empty()) {
    BV_FUZZ_CHECK(r.line.config == kDefaultConfig && !r.line.setup && r.line.server.empty() &&
                  !r.line.applyUpdate && r.line.positional.empty());
    bv::CommandLineResult again =
        bv::parseCommandLine({"--protocol=" + r.line.protocol}, kDefaultConfig);
    BV_FUZZ_CHECK(again.status == bv::ParseStatus::kOk);
    BV_FUZZ_CHECK(sameLine(again.line, r.line));
    return 0;
  }

  std::vector<std::string> canonical = {
      "-config=" + r.line.config,
      std::string("--setup=") + (r.line.setup ? "true" : "false"),
      "-server",
      r.line.server,
      std::string("-apply-update=") + (r.line.applyUpdate ? "1" : "0"),
      "--",
  };
  canonical.insert(canonical.end(), r.line.positional.begin(), r.line.positional.end());
  bv::CommandLineResult again = bv::parseCommandLine(canonical, "");
  BV_FUZZ_CHECK(again.status == bv::ParseStatus::kOk);
  BV_FUZZ_CHECK(sameLine(again.line, r.line));

  // Options that are not given keep their defaults.
  bool mentionsConfig = false;
  for (const std::string& a : args) mentionsConfig = mentionsConfig || a.find("config") != a.npos;
  if (!mentionsConfig) BV_FUZZ_CHECK(r.line.config == kDefaultConfig);
  return 0;
}
