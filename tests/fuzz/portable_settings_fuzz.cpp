// The portable settings file ("settings.json" in the data folder) with any
// bytes, loaded over a record: either an error, or the record with values
// within their bounds, which saves and loads back the same; the file read is
// left as it was.
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>

#include "base/fs.h"
#include "config/config.h"
#include "config/portable_settings.h"
#include "fuzz_support.h"
#include "support/sample_config.h"

namespace {

bool inRange(int v, int lo, int hi) {
  return v >= lo && v <= hi;
}

// The members the settings file does not hold.
auto unmirrored(const bv::Config& c) {
  return std::tie(c.serverURL, c.agentID, c.token, c.deviceNumber, c.standalone, c.dataDir,
                  c.mediaDir, c.active, c.updateManifestURL, c.updatePublicKey, c.foreignMachine);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bv::Config base = bvtest::fullConfig(bvfuzz::scratchDir());
  static const std::string file = bv::fs::joinPath(base.dataDir, "settings.json");
  static const bool made = !bv::fs::mkdirAll(base.dataDir);
  BV_FUZZ_CHECK(made);
  std::string bytes(bvfuzz::bytesOf(data, size));
  BV_FUZZ_CHECK(!bv::fs::writeFile(file, bytes));

  auto [c, err] = bv::loadPortableSettings(base);
  auto [after, readErr] = bv::fs::readFile(file);
  BV_FUZZ_CHECK(!readErr && after == bytes);
  if (err) {
    BV_FUZZ_CHECK(!err.message().empty());
    return 0;
  }
  BV_FUZZ_CHECK(inRange(c.startMinute, 0, 1439) && inRange(c.endMinute, 0, 1439) &&
                c.startMinute != c.endMinute);
  BV_FUZZ_CHECK(inRange(c.ttsVolume, 0, 100) && inRange(c.musicVolume, 0, 100) &&
                inRange(c.duckVolume, 0, 255) && inRange(c.wnVolume, 0, 100) &&
                inRange(c.wn2Volume, 0, 100));
  // Only the mirrored members change.
  BV_FUZZ_CHECK(unmirrored(c) == unmirrored(base));

  BV_FUZZ_CHECK(!bv::savePortableSettings(c));
  auto [again, againErr] = bv::loadPortableSettings(base);
  BV_FUZZ_CHECK(!againErr && again == c);
  return 0;
}
