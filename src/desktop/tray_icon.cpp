#include <cstddef>

#include "desktop/tray_text.h"

namespace bv {

namespace {

constexpr int kSide = 16;
constexpr size_t kDirectorySize = 6 + 16;          // ICONDIR and its one entry
constexpr size_t kHeaderSize = 40;                 // BITMAPINFOHEADER
constexpr size_t kPixelBytes = kSide * kSide * 4;  // 16 rows of blue, green, red, alpha
constexpr size_t kMaskBytes = kSide * 4;           // 1 bit per pixel, rows padded to 32 bits
constexpr size_t kImageSize = kHeaderSize + kPixelBytes + kMaskBytes;

void put16(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  put16(out, at, v & 0xffff);
  put16(out, at + 2, v >> 16);
}

}  // namespace

std::vector<uint8_t> pcTrayIcon() {
  std::vector<uint8_t> ico(kDirectorySize + kImageSize, 0);
  // Icon directory: reserved, type 1 (icon), one image.
  put16(ico, 2, 1);
  put16(ico, 4, 1);
  // Its entry: 16 x 16, no palette, 1 plane, 32 bits, size and offset.
  ico[6] = kSide;
  ico[7] = kSide;
  put16(ico, 10, 1);
  put16(ico, 12, 32);
  put32(ico, 14, kImageSize);
  put32(ico, 18, kDirectorySize);
  // Bitmap header: the height counts the colour rows and the mask rows.
  const size_t header = kDirectorySize;
  put32(ico, header, kHeaderSize);
  put32(ico, header + 4, kSide);
  put32(ico, header + 8, 2 * kSide);
  put16(ico, header + 12, 1);
  put16(ico, header + 14, 32);
  put32(ico, header + 20, kPixelBytes);

  const size_t pixels = header + kHeaderSize;
  const size_t mask = pixels + kPixelBytes;
  for (int r = 0; r < kSide; ++r) {
    for (int c = 0; c < kSide; ++c) {
      int d = (2 * c - 15) * (2 * c - 15) + (2 * r - 15) * (2 * r - 15);
      size_t at = pixels + static_cast<size_t>(r * kSide + c) * 4;
      if (d > 224) {
        ico[mask + static_cast<size_t>(r) * 4 + static_cast<size_t>(c / 8)] |=
            static_cast<uint8_t>(0x80 >> (c % 8));
        continue;
      }
      bool centre = d < 63;
      ico[at] = centre ? 255 : 220;      // blue
      ico[at + 1] = centre ? 255 : 110;  // green
      ico[at + 2] = centre ? 255 : 30;   // red
      ico[at + 3] = 255;                 // alpha
    }
  }
  return ico;
}

}  // namespace bv
