/*
 * Parses decimal integers, decodes and encodes UTF-8, and offers quoting, trimming and ASCII-only
 * comparison on top. decodeRune is the shared base: validation, quote and trimSpace all walk the
 * text with it and rely on its answer for malformed bytes, -1 with a length of 1. The functions
 * keep no state; those that change text return a new string, except appendRune, which extends the
 * caller's.
 */
#include "base/strings.h"
#include "base/hex.h"

namespace bv {

std::optional<int64_t> parseInt64(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  // At most one sign is taken. The next check then refuses both an empty text and a sign on its
  // own.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  // The largest magnitude allowed: a negative number may reach 2^63, one more than a positive one.
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(s[i] - '0');
    // Tests before multiplying, so n cannot overflow. After 922337203685477580 a 7 still fits a
    // positive number; for an 8 the bound is (limit - 8) / 10 = 922337203685477579, and the text
    // is refused. With a minus sign the same 8 passes.
    if (n > (limit - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  // -(2^63) is representable; negate in unsigned arithmetic to stay defined.
  return neg ? static_cast<int64_t>(~n + 1) : static_cast<int64_t>(n);
}

std::optional<int64_t> parseIntInRange(std::string_view s, int64_t lo, int64_t hi) {
  std::optional<int64_t> v = parseInt64(s);
  // Both bounds are allowed values. Text that is no number and a number out of range give the same
  // empty result.
  if (!v || *v < lo || *v > hi) return std::nullopt;
  return v;
}

// Decodes the code point that starts at s[i]; i must be below s.size(), as the first byte is read
// unchecked. Malformed input gives -1 and leaves the length at 1, so a caller can step over one
// byte and go on.
int32_t decodeRune(std::string_view s, size_t i, size_t* len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  *len = 1;
  if (c < 0x80) return c;
  size_t n;
  uint32_t r;
  uint32_t min;
  // The ranges leave out bytes that can start nothing valid: stray continuation bytes (80 to BF),
  // C0 and C1, which could only begin overlong forms, and F5 upwards, which would pass U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + n > s.size()) return -1;
  for (size_t k = 1; k < n; k++) {
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82 and ends as
    // 0x20AC.
    r = (r << 6) | (cc & 0x3F);
  }
  // min refuses overlong forms: E0 80 80 decodes to 0, below the 0x800 that three bytes must
  // reach. Surrogates are no characters in UTF-8 either.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  *len = n;
  return static_cast<int32_t>(r);
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    if (decodeRune(s, i, &len) < 0) return false;
    i += len;
  }
  return true;
}

void appendRune(std::string& out, uint32_t r) {
  // A value that UTF-8 cannot carry becomes the replacement character U+FFFD, so what is appended
  // is well formed.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {

bool isUnicodeSpace(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The -1 of a malformed sequence also lands here and is no space, which makes trimSpace stop
      // at such a byte.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// A conservative stand-in for unicode.IsPrint: controls, surrogates, private
// use, line and paragraph separators and unassigned planes are escaped.
bool isPrintRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0 || r == 0xAD) return false;
  // Spaces other than U+0020 (category Zs) and the format characters near
  // them are not printable for Go either.
  if (r == 0x1680 || r == 0x3000) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Planes 15 and 16 are private use.
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = decodeRune(s, i, &len);
    // A malformed byte is shown by its value and only that byte is skipped, so decoding resumes
    // right behind it.
    if (r < 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hexDigitChar(c >> 4);
      out += hexDigitChar(c & 15);
      i += 1;
      continue;
    }
    i += len;
    switch (r) {
      case '"':
        out += "\\\"";
        // Inside the switch, continue goes on with the for loop and so skips the general handling
        // below.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (isPrintRune(r)) {
      appendRune(out, static_cast<uint32_t>(r));
    } else if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      out += hexDigitChar((r >> 4) & 15);
      out += hexDigitChar(r & 15);
    } else if (r < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out += hexDigitChar((r >> sh) & 15);
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out += hexDigitChar((r >> sh) & 15);
    }
  }
  out += '"';
  return out;
}

std::string trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    int32_t r = decodeRune(s, start, &len);
    if (!isUnicodeSpace(r)) break;
    start += len;
  }
  size_t end = s.size();
  // Walks backwards by whole code points. For 'a' followed by U+3000 (E3 80 80), k moves from the
  // last byte back to E3, three bytes decode as a space, and end drops from 4 to 1.
  while (end > start) {
    // Step back to the start of the last rune.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) k--;
    size_t len;
    int32_t r = decodeRune(s, k, &len);
    // The code point must end exactly at end. In "a", a space and a stray byte 80, k lands on the
    // space, whose length of 1 does not reach the end; without this check the stray byte would be
    // cut off with it.
    if (k + len != end) r = -1;
    if (!isUnicodeSpace(r)) break;
    end = k;
  }
  return std::string(s.substr(start, end - start));
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    // Bytes outside A to Z stay as they are, so UTF-8 sequences are not damaged and the length
    // does not change.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool hasSuffix(std::string_view s, std::string_view suffix) {
  // The size test comes first because the unsigned subtraction would wrap for a longer suffix and
  // substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  // Lowering keeps the length, so texts of different sizes are told apart without making the
  // copies.
  return a.size() == b.size() && asciiLower(a) == asciiLower(b);
}

bool isLowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    // Capital A to F are refused explicitly, so only the lower-case spelling passes.
    if (hexDigit(c) < 0 || (c >= 'A' && c <= 'F')) return false;
  }
  return true;
}

}  // namespace bv
