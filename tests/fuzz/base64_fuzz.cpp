// Base64 text from outside: decoding never fails unsafely, and what decodes
// encodes back to the canonical form of the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [bytes, err] = bv::base64Decode(text);
  if (!err) {
    auto [again, err2] = bv::base64Decode(bv::base64Encode(bytes));
    if (err2 || again != bytes) __builtin_trap();
  }
  std::string raw(text);
  auto [back, err3] = bv::base64Decode(bv::base64Encode(raw));
  if (err3 || back != raw) __builtin_trap();
  return 0;
}
