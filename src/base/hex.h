// Hexadecimal digits, both ways: the one place that knows them.
#pragma once

namespace bv {

// The lower-case digit of a value 0..15.
inline char hexDigitChar(unsigned v) {
  return "0123456789abcdef"[v & 15];
}

// The value of a hexadecimal digit of either case, or -1.
inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace bv
