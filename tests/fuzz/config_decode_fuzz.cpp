// Configuration file bytes from disk through decodeConfig, and the record's
// JSON through decodeConfigJSON, the container and the legacy sealed form:
// a record that decodes encodes the way saving does and decodes back equal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "config/config.h"
#include "config/machine_id.h"
#include "config/protect.h"
#include "config/shared_config.h"
#include "fuzz_support.h"

namespace {

// The machine identifier of this run: fixed, so that seeds made with it
// (tools that write a container for machine "fuzz") open here.
const std::string& machineID() {
  static const std::string id = [] {
    bv::setMachineIdSource([] { return bv::Result<std::string>{"fuzz", bv::Error()}; });
    return bv::currentMachineID().value();
  }();
  return id;
}

// What loading gives for a file holding c: c itself, or the error of a
// record that does not validate.
void checkLoadsAs(const bv::Result<bv::Config>& loaded, const bv::Config& c) {
  BV_FUZZ_CHECK(!loaded.err == !bv::validateConfig(c).err);
  if (!loaded.err) BV_FUZZ_CHECK(loaded.value() == c);
}

// Saving's encoding of c, decoded as loading does.
void checkSaveRoundTrip(const bv::Config& c) {
  static const std::string path = bv::fs::joinPath(bvfuzz::scratchDir(), "config.dpapi");
  auto [encoded, err] = bv::encodeSharedConfig(path, c);
  BV_FUZZ_CHECK(!err);
  checkLoadsAs(bv::decodeConfig(encoded), c);
}

void checkRecordJSON(std::string_view text) {
  auto [c, err] = bv::decodeConfigJSON(text);
  if (err) return;
  BV_FUZZ_CHECK(!c.foreignMachine);
  std::string encoded = bv::encodeConfigJSON(c);
  auto [back, backErr] = bv::decodeConfigJSON(encoded);
  BV_FUZZ_CHECK(!backErr && back == c);
  BV_FUZZ_CHECK(bv::encodeConfigJSON(back) == encoded);
  checkSaveRoundTrip(c);

  // The legacy file: the record's JSON sealed for this machine.
  auto [sealed, sealErr] = bv::protectWindowsData(text, bv::ProtectScope::kMachine);
  BV_FUZZ_CHECK(!sealErr);
  checkLoadsAs(bv::decodeConfig(sealed), c);
}

// The container with its checksum made right, so the fuzzer reaches what
// lies behind it: this machine's identity, or another's settings.
void checkContainer(std::string_view text) {
  auto [s, err] = bv::decodeSharedConfigJSON(text);
  if (err) return;
  auto [sum, sumErr] = bv::checksum(s);
  BV_FUZZ_CHECK(!sumErr);
  s.checksum = sum;
  std::string fixed = bv::encodeSharedConfigJSON(s);
  auto [again, againErr] = bv::decodeSharedConfigJSON(fixed);
  BV_FUZZ_CHECK(!againErr && bv::encodeSharedConfigJSON(again) == fixed);

  auto [here, hereErr] = bv::decodeSharedConfigForMachine(fixed, machineID());
  if (!hereErr) {
    BV_FUZZ_CHECK(!bv::validateConfig(here).err);
    if (!here.foreignMachine) checkSaveRoundTrip(here);
  }
  auto [moved, movedErr] = bv::decodeSharedConfigForMachine(fixed, std::string(64, 'e'));
  if (!movedErr) {
    BV_FUZZ_CHECK(moved.foreignMachine);
    bv::Config expected = bv::sharedSettings(s.settings);
    expected.foreignMachine = true;
    BV_FUZZ_CHECK(moved == expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)machineID();
  std::string_view bytes = bvfuzz::bytesOf(data, size);
  auto [c, err] = bv::decodeConfig(bytes);
  if (!err) {
    BV_FUZZ_CHECK(!bv::validateConfig(c).err);
    if (!c.foreignMachine) checkSaveRoundTrip(c);
  }
  checkRecordJSON(bytes);
  checkContainer(bytes);
  return 0;
}
