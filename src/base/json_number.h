// Number texts shared by the JSON reader, values and writer (not for other
// modules).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bv::json {

// The decimal digits of i.
std::string decimal(int64_t i);
bool isDigit(char c);
// The float64 value of a number text as Go's strconv.ParseFloat gives it:
// on overflow *overflow is set and the value is an infinity; underflow gives
// zero without error. A text that is no number gives 0.
double parseFloatText(std::string_view t, bool* overflow);

}  // namespace bv::json
