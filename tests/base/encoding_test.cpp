/*
 * Runs tables of inputs through the base64, hex, SHA-256, comparison, quoting, trimming and UTF-8
 * helpers, and checks random bytes by their general properties. Many rows sit at the edge of a
 * rule, such as padding, cut-off sequences or the last valid code point, so changing a row can
 * drop the one case that covers it. The tests share no state. Several failure messages pass the
 * input through quote() to make raw bytes readable, and quote() has its own table here.
 */
#include <set>

#include "base/crypto.h"
#include "base/strings.h"
#include "gtest/gtest.h"

namespace bv {
namespace {

TEST(Encoding, Base64Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.plain), c.encoded);
    auto [dec, err] = base64Decode(c.encoded);
    ASSERT_FALSE(err) << c.encoded;
    EXPECT_EQ(dec, c.plain);
  }
  std::string all;
  // Takes in bytes that are no valid text. 256 leaves a remainder of 1 when divided by 3, so the
  // encoding also ends in two padding characters.
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  auto [back, err] = base64Decode(base64Encode(all));
  ASSERT_FALSE(err);
  EXPECT_EQ(back, all);
  // Reaches the last two characters of the alphabet: the bits 111110 111111 1111 give 62 for '+',
  // 63 for '/' and, filled up with two zero bits, 60 for '8'.
  EXPECT_EQ(base64Encode("\xfb\xff"), "+/8=");
  // Line breaks are skipped, as Go's decoder does.
  auto [wrapped, werr] = base64Decode("Zm9v\r\nYmFy\n");
  ASSERT_FALSE(werr);
  EXPECT_EQ(wrapped, "foobar");
}

TEST(Encoding, Base64RefusesBadInput) {
  // Covers missing, short, surplus and misplaced padding, data after the padding, the URL-safe '-'
  // and '_', and a space, which unlike a line break is not skipped.
  for (const char* bad : {"Zm9", "Zg=", "Zm9vY", "Zm9v!mFy", "Zm-v", "Zm_v", "Zg==Zm9v", "Zm=v",
                          "Z===", "====", "Zm9v Zg==", "Zg==="}) {
    EXPECT_TRUE(base64Decode(bad).err) << bad;
  }
}

TEST(Encoding, HexAndSha256) {
  EXPECT_EQ(hexEncode(""), "");
  // The length is given because the first byte is NUL; made from the bare literal, the string
  // would be empty.
  EXPECT_EQ(hexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(sha256("abc").size(), 32u);
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Equal only for the same bytes: a difference anywhere, a NUL inside, or
// one string the other's prefix.
TEST(Encoding, ConstantTimeEqual) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", true},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "XBCDEFGHIJKLMNOPQRSTUVWXYZ", false},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMXOPQRSTUVWXYZ", false},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOPQRSTUVWXYX", false},
      {"ABC", "ABCD", false},
      {"ABCD", "ABC", false},
      {"", "A", false},
      {std::string("A\0B", 3), std::string("A\0C", 3), false},
      {std::string("A\0B", 3), "A", false},
      {"\x80", "\x00", false},
  };
  for (const Case& c : cases) {
    // The 26-letter rows differ at the first, a middle and the last letter, so a comparison that
    // leaves out either end is caught. This checks the result, not the time taken.
    EXPECT_EQ(constantTimeEqual(c.a, c.b), c.equal) << quote(c.a) << " " << quote(c.b);
  }
}

TEST(Encoding, RandomBytes) {
  auto [a, errA] = randomBytes(32);
  auto [b, errB] = randomBytes(32);
  ASSERT_FALSE(errA);
  ASSERT_FALSE(errB);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(b.size(), 32u);
  EXPECT_NE(a, b);
  // At least two different byte values, which rules out a buffer filled with one value. By chance
  // this or the check above would practically never fail.
  EXPECT_GT(std::set<char>(a.begin(), a.end()).size(), 1u);
  auto [none, errNone] = randomBytes(0);
  EXPECT_FALSE(errNone);
  EXPECT_TRUE(none.empty());
}

TEST(Quote, GoStrconvQuote) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"'", R"("'")"},
      {"\n", R"("\n")"},
      {"\a\b\f\r\t\v", R"("\a\b\f\r\t\v")"},
      {"\x01", R"("\x01")"},
      {std::string("\x00", 1), R"("\x00")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xE2\x82z", R"("a\xe2\x82z")"},
      {"한국어 텍스트", "\"한국어 텍스트\""},
      {"é😀", "\"é😀\""},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xC2\x85", R"("\u0085")"},
      {"\xC2\xA0", R"("\u00a0")"},      // no-break space: not printable in Go
      {"\xC2\xAD", R"("\u00ad")"},      // soft hyphen
      {"\xE2\x80\x8B", R"("\u200b")"},  // zero width space
      {"\xE3\x80\x80", R"("\u3000")"},  // ideographic space
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},  // private use plane
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

// Trimming goes by whole code points, not bytes. A lone C2 at the end stays, although U+0085 and
// U+00A0 begin with it, and so does a lone 80, the last byte of U+3000.
TEST(Trim, TrimSpaceLikeGo) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\rx y\r\n", "x y"},
      {"\xC2\x85\xC2\xA0x\xE3\x80\x80", "x"},  // U+0085, U+00A0, U+3000
      {"\xE2\x80\xA8x\xE2\x80\x8A", "x"},      // U+2028, U+200A
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},      // U+200B is no space
      {"\xff x \xff", "\xff x \xff"},          // invalid bytes stop trimming
      {" \x80", "\x80"},
      {"x\xC2", "x\xC2"},
      {"한 ", "한"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.want;
}

// Decoding the bits is not enough: C0 AF yields 2F, a plain "/", but must be refused as longer
// than needed. F4 8F BF BF and F4 90 80 80 lie on either side of the upper limit.
TEST(Utf8, WellFormedTextOnly) {
  struct Case {
    std::string in;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"안내 방송", true},
      {"\xF0\x9F\x8E\xB5", true},      // U+1F3B5
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"\xEF\xBF\xBD", true},          // U+FFFD itself
      {std::string("a\0b", 3), true},  // NUL is a character
      {"\xFF\xFE", false},
      {"\x80", false},              // a lone continuation byte
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong "/"
      {"\xED\xA0\x80", false},      // U+D800, a surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xEC\x95", false},          // cut short
      {"ok\xC2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.in), c.valid) << quote(c.in);
}

}  // namespace
}  // namespace bv
