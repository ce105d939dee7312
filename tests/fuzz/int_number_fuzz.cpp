// json::intNumber and the integer parser under it, on numbers read from the
// input, on any float64 and on any text: float64 numbers truncate toward zero
// and clamp to int64, texts read as decimal integers or give the default.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/strings.h"
#include "fuzz_support.h"

namespace {

using bv::json::Value;

constexpr int64_t kDefault = 0x5eed;

// A reference reading of an optional sign and decimal digits within int64.
std::optional<int64_t> referenceInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > static_cast<__int128>(1) << 63) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<int64_t>::max() || v < std::numeric_limits<int64_t>::min()) {
    return std::nullopt;
  }
  return static_cast<int64_t>(v);
}

int64_t expectedOfFloat(double d) {
  if (std::isnan(d)) return kDefault;
  if (d >= 0x1p63) return std::numeric_limits<int64_t>::max();
  if (d <= -0x1p63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(d));
}

void checkValue(const Value& v) {
  int64_t got = bv::json::intNumber(&v, kDefault);
  if (v.isNumber() && !v.asNumber().isText) {
    BV_FUZZ_CHECK(got == expectedOfFloat(v.asNumber().value));
  } else if (v.isNumber() || v.isString()) {
    const std::string& text = v.isNumber() ? v.asNumber().text : v.asString();
    BV_FUZZ_CHECK(got == referenceInt(text).value_or(kDefault));
  } else {
    BV_FUZZ_CHECK(got == kDefault);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = bvfuzz::bytesOf(data, size);
  BV_FUZZ_CHECK(bv::parseInt64(text) == referenceInt(text));
  auto ranged = bv::parseIntInRange(text, -1000, 65535);
  auto plain = referenceInt(text);
  BV_FUZZ_CHECK(ranged == (plain && *plain >= -1000 && *plain <= 65535 ? plain : std::nullopt));
  BV_FUZZ_CHECK(bv::json::intNumber(nullptr, kDefault) == kDefault);

  for (bool asText : {false, true}) {
    auto [v, err] = bv::json::parse(text, {.numbersAsText = asText});
    if (err) continue;
    checkValue(v);
    if (v.isArray()) {
      for (const Value& e : v.asArray()) checkValue(e);
    }
  }
  checkValue(Value::string(std::string(text)));
  checkValue(Value::numberText(std::string(text)));
  for (size_t at = 0; at + sizeof(double) <= size && at < 64; at += sizeof(double)) {
    double d;
    std::memcpy(&d, data + at, sizeof d);
    checkValue(Value::number(d));
  }
  return 0;
}
