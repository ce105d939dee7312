/*
 * Checks that error values keep their identity as they are wrapped and joined: the message grows
 * with the layers, while is and asKind still find the original inside.
 */
#include "base/error.h"

#include "gtest/gtest.h"

namespace bv {
namespace {

TEST(Error, WrapKeepsCauseRecognisableAtAnyDepth) {
  Error sentinel = Error::make("boom");
  Error e = wrap("outer", errorw("middle %w here", wrap("inner", sentinel)));
  EXPECT_EQ(e.message(), "outer: middle inner: boom here");
  EXPECT_TRUE(is(e, sentinel));
  // Equal text is no match: is looks for the error made above, not for its message.
  EXPECT_FALSE(is(e, Error::make("boom")));
  EXPECT_FALSE(is(Error(), sentinel));
}

TEST(Error, JoinPutsOneMessagePerLineAndSkipsEmpty) {
  Error a = Error::make("a"), b = Error::make("b");
  Error j = join({a, Error(), b});
  EXPECT_EQ(j.message(), "a\nb");
  EXPECT_TRUE(is(j, b));
  EXPECT_FALSE(join({Error(), Error()}));
}

TEST(Error, KindIsFoundThroughWrapping) {
  static const char kKind = 0;
  Error marked = Error::ofKind(&kKind, "x");
  EXPECT_EQ(asKind(wrap("p", marked), &kKind), marked);
  EXPECT_FALSE(asKind(wrap("p", Error::make("y")), &kKind));
}

}  // namespace
}  // namespace bv
