// Base64 text from outside: decoding never fails unsafely, and what decodes
// encodes back to the canonical form of the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = bvfuzz::bytesOf(data, size);
  auto [bytes, err] = bv::base64Decode(text);
  if (!err) {
    auto [again, err2] = bv::base64Decode(bv::base64Encode(bytes));
    BV_FUZZ_CHECK(!err2 && again == bytes);
  }
  std::string raw(text);
  auto [back, err3] = bv::base64Decode(bv::base64Encode(raw));
  BV_FUZZ_CHECK(!err3 && back == raw);
  return 0;
}
