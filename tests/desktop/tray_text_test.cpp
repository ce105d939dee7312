/*
 * Checks the texts and the icon the tray displays. displayText first looks the whole text up as a
 * status label and otherwise replaces known phrases inside it, leaving the rest as it was;
 * replacePhrases is also checked with small tables of its own. The icon is read back byte by byte
 * at fixed offsets and compared with the shape it should draw.
 */
#include "desktop/tray_text.h"

#include <cstdint>

#include "gtest/gtest.h"

namespace bv {
namespace {

TEST(TrayText, StatusLabelsThenPhrasesWithTheRestKept) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"", "없음"},
      {"waiting for server", "서버 응답 대기 중"},
      {"retrying: could not save PC device number", "고유번호 저장 실패; 재시도 중"},
      {"legacy (no PC device number)", "기존 장치 (PC 고유번호 없음)"},
      {"active", "방송 활성"},
      // A label only counts as the whole text.
      {"active ", "active "},
      {"retrying: could not save PC device number!", "retrying: could not PC 고유번호 저장 실패!"},
      // A translated prefix keeps its English detail.
      {"save PC device number: rename config.tmp: access is denied",
       "PC 고유번호 저장 실패: rename config.tmp: access is denied"},
      {"PC bootstrap HTTP status 503", "PC 고유번호 발급 요청 실패: HTTP 503"},
      {"activation pipe unavailable: bind /run/user/1000/x: Address already in use",
       "PC 열기 요청 수신 채널 사용 불가(웹사이트에서 PC 열기 불가, 재시도 중): bind "
       "/run/user/1000/x: Address already in use"},
      // Several phrases, left to right.
      {"updater: manifest HTTP status 404 (payload HTTP status 200)",
       "자동 업데이트: 업데이트 정보 요청 실패: HTTP 404 (업데이트 파일 요청 실패: HTTP 200)"},
      {"copy PC device numbercopy PC device number", "PC 고유번호 복사 실패PC 고유번호 복사 실패"},
      // The phrase needs its blank.
      {"manifest HTTP status404", "manifest HTTP status404"},
      {"disk is on fire", "disk is on fire"},
  };
  for (const auto& c : cases) EXPECT_EQ(displayText(c.text), c.shown) << '"' << c.text << '"';
}

// The text is scanned from the left, and where several phrases fit, the first in the table wins,
// not the longest. For "abcd", shortFirst takes "ab" and then "cd", giving "13"; longFirst takes
// "abc" and leaves "d", giving "2d".
TEST(TrayText, PhrasesDoNotOverlapAndTheEarlierWinsAtOnePlace) {
  const Phrases shortFirst = {{"ab", "1"}, {"abc", "2"}, {"cd", "3"}};
  const Phrases longFirst = {{"abc", "2"}, {"ab", "1"}, {"cd", "3"}};
  struct Case {
    const Phrases* table;
    const char* text;
    const char* want;
  } cases[] = {
      {&shortFirst, "abcd", "13"}, {&longFirst, "abcd", "2d"}, {&longFirst, "xabxcd", "x1x3"},
      {&shortFirst, "", ""},       {&shortFirst, "aab", "a1"}, {&longFirst, "cdabc", "32"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replacePhrases(c.text, *c.table), c.want) << c.text;
  }
}

TEST(TrayIcon, AOneImageIconFileOfABlueDiscWithAWhiteCentre) {
  std::vector<uint8_t> ico = pcTrayIcon();
  // 6 bytes of directory, 16 of entry, 40 of bitmap header, 1024 of pixels and 64 of mask.
  ASSERT_EQ(ico.size(), 1150u);
  auto u16 = [&](size_t at) { return ico[at] | ico[at + 1] << 8; };
  // Widened to unsigned before the shift, so the high half cannot run into the sign bit of an int.
  auto u32 = [&](size_t at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
  // Directory and its entry.
  EXPECT_EQ(u16(0), 0);
  EXPECT_EQ(u16(2), 1);
  EXPECT_EQ(u16(4), 1);
  EXPECT_EQ(ico[6], 16);
  EXPECT_EQ(ico[7], 16);
  EXPECT_EQ(ico[8], 0);
  EXPECT_EQ(ico[9], 0);
  EXPECT_EQ(u16(10), 1);
  EXPECT_EQ(u16(12), 32);
  // The image without directory and entry: 40 + 1024 + 64. It starts right after them, at 6 + 16 =
  // 22.
  EXPECT_EQ(u32(14), 1128u);
  EXPECT_EQ(u32(18), 22u);
  // Bitmap header: twice the height for the mask.
  EXPECT_EQ(u32(22), 40u);
  EXPECT_EQ(u32(26), 16u);
  EXPECT_EQ(u32(30), 32u);
  EXPECT_EQ(u16(34), 1);
  EXPECT_EQ(u16(36), 32);
  EXPECT_EQ(u32(38), 0u);
  EXPECT_EQ(u32(42), 1024u);
  for (size_t at = 46; at < 62; ++at) EXPECT_EQ(ico[at], 0) << at;

  auto pixel = [&](int r, int c) {
    // Pixels begin at 62 (22 + 40), four bytes each, stored as blue, green, red, alpha.
    size_t at = 62 + size_t(r * 16 + c) * 4;
    return std::vector<int>{ico[at + 2], ico[at + 1], ico[at], ico[at + 3]};  // RGBA
  };
  auto masked = [&](int r, int c) {
    // The mask begins at 1086 (62 + 1024), with four bytes a row and the leftmost pixel in the
    // highest bit. Column 11 is in byte 1, shifted right by 4.
    return (ico[1086 + size_t(r) * 4 + size_t(c / 8)] >> (7 - c % 8)) & 1;
  };
  using Px = std::vector<int>;
  // The d in these notes is (2r - 15)² + (2c - 15)², the squared distance from the centre between
  // pixels 7 and 8, doubled to stay whole. For (2, 3) that is 121 + 81 = 202.
  EXPECT_EQ(pixel(7, 7), (Px{255, 255, 255, 255}));   // centre
  EXPECT_EQ(pixel(8, 11), (Px{255, 255, 255, 255}));  // d = 49 + 1: still the dot
  EXPECT_EQ(pixel(7, 11), (Px{255, 255, 255, 255}));
  EXPECT_EQ(pixel(7, 12), (Px{30, 110, 220, 255}));  // d = 81 + 1: the disc
  EXPECT_EQ(pixel(7, 1), (Px{30, 110, 220, 255}));   // rim, d = 170
  EXPECT_EQ(pixel(2, 3), (Px{30, 110, 220, 255}));   // d = 81 + 121 = 202
  EXPECT_EQ(pixel(0, 0), (Px{0, 0, 0, 0}));          // corner
  EXPECT_EQ(pixel(7, 0), (Px{0, 0, 0, 0}));          // d = 226
  EXPECT_EQ(masked(0, 0), 1);
  EXPECT_EQ(masked(7, 0), 1);
  EXPECT_EQ(masked(7, 1), 0);
  EXPECT_EQ(masked(7, 7), 0);
  // Everywhere: transparent exactly where the mask says so; the mask's
  // padding bits stay clear.
  int transparent = 0;
  for (int r = 0; r < 16; ++r) {
    for (int c = 0; c < 16; ++c) {
      EXPECT_EQ(pixel(r, c)[3] == 0, masked(r, c) == 1) << r << "," << c;
      transparent += masked(r, c);
    }
    // Sixteen columns fill two bytes; the other two only pad the row to four.
    EXPECT_EQ(ico[1086 + size_t(r) * 4 + 2], 0);
    EXPECT_EQ(ico[1086 + size_t(r) * 4 + 3], 0);
  }
  // The disc covers 172 of the 256 pixels, 43 in each quarter.
  EXPECT_EQ(transparent, 256 - 172);
}

}  // namespace
}  // namespace bv
