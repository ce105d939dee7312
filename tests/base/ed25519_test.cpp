// Ed25519 verification against the RFC 8032 test vectors and the test signer.
#include <string>

#include "base/crypto.h"
#include "gtest/gtest.h"
#include "support/ed25519_signer.h"

namespace bv {
namespace {

int nibble(char c) {
  return c <= '9' ? c - '0' : c - 'a' + 10;
}

std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return out;
}

std::string flipBit(std::string s, size_t bit) {
  s[bit / 8] = static_cast<char>(s[bit / 8] ^ (1 << (bit % 8)));
  return s;
}

struct Vector {
  const char* name;
  std::string key, message, signature;
};

// RFC 8032, section 7.1, tests 1 to 3.
const Vector kVectors[] = {
    {"empty message", fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"),
     "",
     fromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bac"
             "c61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")},
    {"one byte", fromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"),
     fromHex("72"),
     fromHex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e"
             "458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00")},
    {"two bytes", fromHex("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"),
     fromHex("af82"),
     fromHex("6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290"
             "ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a")},
};

TEST(Ed25519, Rfc8032VectorsVerifyAndAnyFlippedBitFails) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    ASSERT_EQ(v.key.size(), 32u);
    ASSERT_EQ(v.signature.size(), 64u);
    EXPECT_TRUE(ed25519Verify(v.key, v.message, v.signature));
    // A bit of each part, at its start, middle and end.
    for (size_t bit : {0u, 100u, 255u}) {
      EXPECT_FALSE(ed25519Verify(flipBit(v.key, bit), v.message, v.signature)) << "key " << bit;
    }
    for (size_t bit : {0u, 255u, 256u, 511u}) {
      EXPECT_FALSE(ed25519Verify(v.key, v.message, flipBit(v.signature, bit)))
          << "signature " << bit;
    }
    if (!v.message.empty()) {
      EXPECT_FALSE(ed25519Verify(v.key, flipBit(v.message, 0), v.signature));
      EXPECT_FALSE(ed25519Verify(v.key, flipBit(v.message, 7), v.signature));
    }
    EXPECT_FALSE(ed25519Verify(v.key, v.message + "x", v.signature));
  }
}

TEST(Ed25519, WrongSizesAndKeysOffTheCurveDoNotVerify) {
  const Vector& v = kVectors[1];
  struct Case {
    const char* name;
    std::string key, signature;
  } cases[] = {
      {"key one byte short", v.key.substr(0, 31), v.signature},
      {"key one byte long", v.key + '\0', v.signature},
      {"empty key", "", v.signature},
      {"signature one byte short", v.key, v.signature.substr(0, 63)},
      {"signature one byte long", v.key, v.signature + '\0'},
      {"empty signature", v.key, ""},
      // y = 2 gives no x on the curve.
      {"key no point", fromHex("02") + std::string(31, '\0'), v.signature},
      // Points with a short coordinate, which some libraries cannot take
      // (they must come back false, not end the process).
      {"key the neutral element", fromHex("01") + std::string(31, '\0'), v.signature},
      {"key (0, -1)", fromHex("ec") + std::string(30, '\xff') + '\x7f', v.signature},
      {"key x = 0 with the sign bit", fromHex("01") + std::string(30, '\0') + '\x80', v.signature},
      {"key y = p + 1, not canonical", fromHex("ee") + std::string(30, '\xff') + '\x7f',
       v.signature},
      {"key a small x", fromHex("3126711e11ef574692935381d2cd2bbab5dd113c4010f91fd7c4dd7b12bf431a"),
       v.signature},
      {"key y of 192 bits",
       fromHex("0200000000000000000000000000000000000000000000800000000000000080"), v.signature},
      {"key y of 201 bits",
       fromHex("0100000000000000000000000000000000000000000000000001000000000000"), v.signature},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ed25519Verify(c.key, v.message, c.signature)) << c.name;
  }
}

// a + b as 32-byte little-endian numbers; the sum must fit.
std::string addLittleEndian(const std::string& a, const std::string& b) {
  std::string sum(32, '\0');
  unsigned carry = 0;
  for (size_t i = 0; i < 32; i++) {
    carry += static_cast<unsigned char>(a[i]) + static_cast<unsigned char>(b[i]);
    sum[i] = static_cast<char>(carry & 0xff);
    carry >>= 8;
  }
  EXPECT_EQ(carry, 0u) << "the sum does not fit in 32 bytes";
  return sum;
}

// S + times * L.
std::string plusOrder(std::string s, int times) {
  // The group order L = 2^252 + 27742317777372353535851937790883648493.
  static const std::string kOrder =
      fromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  for (int i = 0; i < times; i++) s = addLittleEndian(s, kOrder);
  return s;
}

// A signature's S must lie below the group order L. S + L, S + 2L, ... are
// the same scalar modulo L, so a verifier that reduces S first accepts
// them, and one valid signature gets many encodings; S = L and S just above
// it are no encodings at all.
TEST(Ed25519, AnSNotBelowTheGroupOrderDoesNotVerify) {
  bvtest::Ed25519Signer signer;
  const std::string message =
      "1.0.27\nhttps://localhost/bellvane-pc-1.0.27.exe\n" + std::string(64, 'c');
  const std::string sig = signer.sign(message);
  ASSERT_TRUE(ed25519Verify(signer.publicKey(), message, sig));
  const std::string r = sig.substr(0, 32);
  const std::string s = sig.substr(32);
  const std::string zero(32, '\0');
  std::string one = zero;
  one[0] = 1;
  struct Case {
    const char* name;
    std::string s;
  } cases[] = {
      {"S + L", plusOrder(s, 1)},
      {"S + 2L", plusOrder(s, 2)},
      {"S + 8L, the top bit set", plusOrder(s, 8)},
      {"S + 15L, the largest that fits", plusOrder(s, 15)},
      {"S = L", plusOrder(zero, 1)},
      {"S = L + 1", plusOrder(one, 1)},
      {"S = 2^256 - 1", std::string(32, '\xff')},
  };
  for (const Case& c : cases) {
    EXPECT_NE(c.s, s) << c.name;
    EXPECT_FALSE(ed25519Verify(signer.publicKey(), message, r + c.s)) << c.name;
  }
  // S through the same arithmetic still verifies: the cases differ from the
  // valid signature only by what they add.
  EXPECT_TRUE(ed25519Verify(signer.publicKey(), message, r + addLittleEndian(s, zero)));
}

// The test signer's signatures are the ones the agent verifies: plain
// Ed25519 over the exact bytes, under the key it publishes.
TEST(Ed25519, TheTestSignersSignaturesVerify) {
  bvtest::Ed25519Signer signer, other;
  ASSERT_EQ(signer.publicKey().size(), 32u);
  EXPECT_EQ(signer.publicKeyBase64().size(), 44u);
  EXPECT_EQ(base64Decode(signer.publicKeyBase64()).value(), signer.publicKey());
  EXPECT_NE(signer.publicKey(), other.publicKey());
  const std::string message = "1.0.26\nhttps://localhost/bellvane-pc.exe\nab12";
  std::string sig = signer.sign(message);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(ed25519Verify(signer.publicKey(), message, sig));
  EXPECT_FALSE(ed25519Verify(other.publicKey(), message, sig));
  EXPECT_FALSE(ed25519Verify(signer.publicKey(), message + "\n", sig));
  // The longest message verifies; one byte more does not, signed or not.
  std::string longest(kEd25519MaxMessage, 'z');
  EXPECT_TRUE(ed25519Verify(signer.publicKey(), longest, signer.sign(longest)));
  std::string over = longest + "z";
  EXPECT_FALSE(ed25519Verify(signer.publicKey(), over, signer.sign(over)));
  std::string huge(1 << 20, 'z');
  EXPECT_FALSE(ed25519Verify(signer.publicKey(), huge, signer.sign(huge)));
}

}  // namespace
}  // namespace bv
