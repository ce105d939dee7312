#include "base/http.h"

#include "gtest/gtest.h"

namespace bv {
namespace {

TEST(NewRequest, DecodesThePathAndKeepsTheRawQuery) {
  auto [r, err] = http::newRequest("GET", "/api/v1/sd/files%2Fx%20y?folder=a%20b&x=1+2#frag", "");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(r.path, "/api/v1/sd/files/x y");
  EXPECT_EQ(r.rawQuery, "folder=a%20b&x=1+2");
  EXPECT_EQ(r.queryValue("folder"), "a b");
  EXPECT_EQ(r.queryValue("x"), "1 2");
  for (const char* bad : {"/api/v1/a%zz", "/api/v1/a%4", "/api/v1/a b", "/api/v1/\x01"}) {
    EXPECT_TRUE(http::newRequest("GET", bad, "").err) << bad;
  }
  for (const char* badMethod : {"", "PO ST", "GET\n", "P(ST"}) {
    EXPECT_TRUE(http::newRequest(badMethod, "/api/v1/x", "").err) << badMethod;
  }
}

}  // namespace
}  // namespace bv
