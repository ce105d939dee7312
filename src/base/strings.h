// Small text helpers shared by every subsystem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bv {

// Go's strconv.Quote: a double-quoted text with Go escapes (%q in messages).
std::string quote(std::string_view s);
// Trims Unicode white space the way strings.TrimSpace does (ASCII white space
// plus U+0085, U+00A0 and the other Unicode spaces).
std::string trimSpace(std::string_view s);
std::string asciiLower(std::string_view s);
std::string asciiUpper(std::string_view s);
bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);
// Case-insensitive comparison for ASCII letters.
bool equalFoldAscii(std::string_view a, std::string_view b);
// True when every character of s is in the set and s has exactly n of them.
bool isLowerHex(std::string_view s, size_t n);

// The one integer parser of the tree, as Go's strconv.ParseInt(s, 10, 64)
// reads: an optional sign, then ASCII decimal digits only, within int64.
// Anything else (empty, white space, other characters, overflow) is nullopt.
// Nothing is thrown, nothing depends on the locale.
std::optional<int64_t> parseInt64(std::string_view s);
// parseInt64, and nullopt as well outside lo..hi.
std::optional<int64_t> parseIntInRange(std::string_view s, int64_t lo, int64_t hi);

// Decodes one UTF-8 sequence at s[i]. Returns the code point, or -1 for an
// invalid sequence (then *len is 1).
int32_t decodeRune(std::string_view s, size_t i, size_t* len);
// True when s is well-formed UTF-8 (no surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view s);
void appendRune(std::string& out, uint32_t r);

}  // namespace bv
