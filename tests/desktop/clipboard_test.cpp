#include "desktop/clipboard.h"

#include "gtest/gtest.h"

namespace bv {
namespace {

constexpr const char* kNumber = "PC-AB12-CD34-EF56";

TEST(CopyDeviceNumber, OnlyDeviceNumbersReachTheClipboard) {
  ASSERT_FALSE(writeClipboardText("before"));
  for (const char* bad : {"", "pc-ab12-cd34-ef56", "PC-AB12-CD34-EF5", "PC-AB12-CD34-EF567",
                          " PC-AB12-CD34-EF56", "PC_AB12_CD34_EF56"}) {
    EXPECT_EQ(copyDeviceNumber(bad).message(), "invalid PC device number") << bad;
  }
  EXPECT_EQ(readClipboardText().value(), "before");
  ASSERT_FALSE(copyDeviceNumber(kNumber));
  EXPECT_EQ(readClipboardText().value(), kNumber);
}

}  // namespace
}  // namespace bv
