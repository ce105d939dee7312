// UTF-8 from outside through decodeRune and the helpers beside it: every
// sequence is 1 to 4 bytes inside the text, a valid rune encodes back to its
// own bytes, and surrogates, overlong forms and runes above U+10FFFF are
// refused.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "fuzz_support.h"

namespace {

// The shortest length of r in UTF-8.
size_t encodedLength(uint32_t r) {
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (r < 0x10000) return 3;
  return 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s = bvfuzz::bytesOf(data, size);
  bool allValid = true;
  std::string rebuilt;
  for (size_t i = 0; i < s.size();) {
    size_t len = 99;
    int32_t r = bv::decodeRune(s, i, &len);
    BV_FUZZ_CHECK(len >= 1 && len <= 4 && i + len <= s.size());
    if (r < 0) {
      BV_FUZZ_CHECK(r == -1 && len == 1);
      allValid = false;
      rebuilt += s[i];
    } else {
      uint32_t u = static_cast<uint32_t>(r);
      BV_FUZZ_CHECK(u <= 0x10FFFF && !(u >= 0xD800 && u <= 0xDFFF));
      // Only the shortest form is accepted, so the length follows the rune.
      BV_FUZZ_CHECK(len == encodedLength(u));
      std::string one;
      bv::appendRune(one, u);
      BV_FUZZ_CHECK(one == s.substr(i, len));
      rebuilt += one;
    }
    i += len;
  }
  BV_FUZZ_CHECK(rebuilt == s);
  BV_FUZZ_CHECK(bv::isValidUtf8(s) == allValid);

  // appendRune of any 32-bit value writes one valid rune: itself, or U+FFFD
  // for what no rune is.
  for (size_t at = 0; at + 4 <= size && at < 64; at += 4) {
    uint32_t u;
    std::memcpy(&u, data + at, sizeof u);
    std::string out;
    bv::appendRune(out, u);
    size_t len = 0;
    int32_t back = bv::decodeRune(out, 0, &len);
    BV_FUZZ_CHECK(len == out.size());
    bool isRune = u <= 0x10FFFF && !(u >= 0xD800 && u <= 0xDFFF);
    BV_FUZZ_CHECK(back == (isRune ? static_cast<int32_t>(u) : 0xFFFD));
  }
  // The text helpers built on it take any bytes.
  std::string trimmed = bv::trimSpace(s);
  BV_FUZZ_CHECK(trimmed.size() <= s.size() && s.find(trimmed) != std::string_view::npos);
  BV_FUZZ_CHECK(bv::trimSpace(trimmed) == trimmed);
  std::string quoted = bv::quote(s);
  BV_FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  BV_FUZZ_CHECK(bv::isValidUtf8(quoted));
  return 0;
}
