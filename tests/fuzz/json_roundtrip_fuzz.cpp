// The JSON writer on what the reader accepts, on any bytes as a string and on
// any float64: what is written reads back equal, and writing again gives the
// same bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/strings.h"
#include "fuzz_support.h"

namespace {

using bv::json::Value;

// The text a string holds once written: every byte of an invalid sequence
// becomes U+FFFD.
std::string validated(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int32_t r = bv::decodeRune(s, i, &len);
    bv::appendRune(out, r < 0 ? 0xFFFD : static_cast<uint32_t>(r));
    i += len;
  }
  return out;
}

void checkValueRoundTrip(std::string_view text, bool asText) {
  bv::json::ParseOptions options;
  options.numbersAsText = asText;
  auto [v, err] = bv::json::parse(text, options);
  if (err) return;
  bv::json::Writer w;
  w.value(v);
  BV_FUZZ_CHECK(!w.error());
  std::string encoded = bv::json::encode(v);
  BV_FUZZ_CHECK(encoded == w.str());
  auto [back, backErr] = bv::json::parse(encoded, options);
  BV_FUZZ_CHECK(!backErr);
  BV_FUZZ_CHECK(back == v);
  BV_FUZZ_CHECK(bv::json::encode(back) == encoded);
}

void checkString(std::string_view bytes) {
  std::string encoded;
  bv::json::appendString(encoded, bytes);
  BV_FUZZ_CHECK(bv::isValidUtf8(encoded));
  auto [v, err] = bv::json::parse(encoded);
  BV_FUZZ_CHECK(!err && v.isString());
  BV_FUZZ_CHECK(v.asString() == validated(bytes));
  // Once valid, a string writes and reads back as itself (an invalid byte
  // was written as the escape \ufffd, the valid U+FFFD is written as it is).
  std::string again;
  bv::json::appendString(again, v.asString());
  auto [back, backErr] = bv::json::parse(again);
  BV_FUZZ_CHECK(!backErr && back == v);
  if (bv::isValidUtf8(bytes)) BV_FUZZ_CHECK(again == encoded);
}

void checkNumber(double d) {
  std::string text = bv::json::formatFloat(d);
  if (!std::isfinite(d)) {
    BV_FUZZ_CHECK(text == "null");
    return;
  }
  auto [v, err] = bv::json::parse(text);
  BV_FUZZ_CHECK(!err && v.isNumber());
  // The shortest digits that read back as the same float64, sign included.
  double back = v.asNumber().value;
  BV_FUZZ_CHECK(std::memcmp(&back, &d, sizeof d) == 0);
  BV_FUZZ_CHECK(bv::json::formatFloat(back) == text);
  BV_FUZZ_CHECK(bv::json::encode(Value::number(d)) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = bvfuzz::bytesOf(data, size);
  checkValueRoundTrip(text, false);
  checkValueRoundTrip(text, true);
  checkString(text);
  for (size_t at = 0; at + sizeof(double) <= size && at < 64; at += sizeof(double)) {
    double d;
    std::memcpy(&d, data + at, sizeof d);
    checkNumber(d);
    int64_t i;
    std::memcpy(&i, data + at, sizeof i);
    std::string written = bv::json::Writer().integer(i).take();
    auto [v, err] = bv::json::parse(written, {.numbersAsText = true});
    BV_FUZZ_CHECK(!err && bv::json::intNumber(&v, 0) == i);
  }
  return 0;
}
