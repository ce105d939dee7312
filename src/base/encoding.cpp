/*
 * Turns bytes into hexadecimal and Base64 text and back from Base64, compares strings without an
 * early exit, and wraps Sha256 for data that is at hand in one piece. base64Decode works on a copy
 * without line breaks; only when that fails does base64ErrorOffset scan the original text again,
 * so that the reported offset counts the line breaks too.
 */
#include <algorithm>

#include "base/crypto.h"
#include "base/hex.h"

namespace bv {

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Every byte is looked at; the differences are gathered through a
  // volatile so that the compiler cannot end the loop at the first one.
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  // The shorter length keeps the reads in bounds. Unequal lengths have already set diff to 1, and
  // OR never clears a bit, so an equal prefix cannot make the result true.
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

namespace {
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
// The offset Go's base64.StdEncoding reports for bad input (its
// decodeQuantum), or -1 when it finds none.
int64_t base64ErrorOffset(std::string_view src) {
  size_t si = 0;
  auto skipNewlines = [&] {
    while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) si++;
  };
  for (;;) {
    for (int j = 0; j < 4; j++) {
      if (si == src.size()) {
        if (j == 0) return -1;
        // The text ended inside a group; stepping back j characters gives the group's start when
        // no line break lies within it: "QUJDRA" stops at si = 6 with j = 2 and reports 4.
        return static_cast<int64_t>(si) - j;
      }
      char in = src[si++];
      if (b64Value(in) >= 0) continue;
      if (in == '\n' || in == '\r') {
        // A line break fills no place in the group, so this cancels the loop's j++.
        j--;
        continue;
      }
      // Padding may stand only in the third or fourth place. si is already past the character,
      // hence the - 1.
      if (in != '=' || j < 2) return static_cast<int64_t>(si) - 1;
      if (j == 2) {
        skipNewlines();
        if (si == src.size()) return static_cast<int64_t>(src.size());
        if (src[si] != '=') return static_cast<int64_t>(si) - 1;
        si++;
      }
      skipNewlines();
      // After the padding only line breaks may follow: "QQ==QQ==" reports 4.
      return si < src.size() ? static_cast<int64_t>(si) : -1;
    }
  }
}

}  // namespace

std::string sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

std::string sha256Hex(std::string_view data) {
  return hexEncode(sha256(data));
}

std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += hexDigitChar(c >> 4);
    out += hexDigitChar(c & 15);
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  size_t rest = bytes.size() - i;
  // One byte left fills two characters, the second padded with zero bits: "A" becomes "QQ==". Two
  // bytes fill three: "AB" becomes "QUI=".
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r') clean += c;
  }
  auto fail = [&] {
    int64_t at = base64ErrorOffset(text);
    return Result<std::string>{
        {}, Error::make("illegal base64 data at input byte " + std::to_string(at < 0 ? 0 : at))};
  };
  // Empty text passes this check and decodes to an empty string.
  if (clean.size() % 4 != 0) return fail();
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = clean[i + k];
      if (c == '=') {
        if (i + 4 != clean.size() || k < 2) return fail();
        // Padding adds zero bits to n, and pad later tells how many bytes to leave out: "QQ=="
        // gives n = 0x410000 and pad = 2, so only "A" is written.
        v[k] = 0;
        pad++;
      } else {
        if (pad > 0) return fail();
        v[k] = b64Value(c);
        if (v[k] < 0) return fail();
      }
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 255);
    if (pad < 1) out += static_cast<char>(n & 255);
  }
  return {std::move(out), Error()};
}

}  // namespace bv
