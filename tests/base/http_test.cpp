/*
 * Checks how a request target is split and decoded, and how query text is parsed. The strict
 * parser has to agree with the lenient one on the cases it accepts.
 */
#include "base/http.h"

#include "gtest/gtest.h"

namespace bv {
namespace {

TEST(NewRequest, DecodesThePathAndKeepsTheRawQuery) {
  auto [r, err] = http::newRequest("GET", "/api/v1/sd/files%2Fx%20y?folder=a%20b&x=1+2#frag", "");
  ASSERT_FALSE(err) << err.message();
  // An encoded slash is decoded like the space, so path no longer shows whether a slash was a
  // separator or part of a name.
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

// The failing parse keeps what parseQuery keeps and names the first
// problem; the lenient one only skips it.
TEST(ParseQueryStrict, NamesTheFirstProblem) {
  struct Case {
    const char* raw;
    const char* error;  // "" when the parse succeeds
  } cases[] = {
      {"", ""},
      {"a=1&b=x+y%21&a=2&&c", ""},
      {"a=%zz", "invalid URL escape \"%zz\""},
      {"a=1&b=%4", "invalid URL escape \"%4\""},
      {"k%g1=1", "invalid URL escape \"%g1\""},
      {"a=%", "invalid URL escape \"%\""},
      {"a=1;b=2", "invalid semicolon separator in query"},
      {"a=%zz&b=1;c", "invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    auto [q, err] = http::parseQueryStrict(c.raw);
    EXPECT_EQ(err ? err.message() : "", c.error) << c.raw;
    if (!err) EXPECT_EQ(q, http::parseQuery(c.raw)) << c.raw;
  }
  // The repeated key a collects its values in order, the empty piece between the two ampersands
  // adds nothing, and c, having no equals sign, gets one empty value.
  auto [q, err] = http::parseQueryStrict("a=1&b=x+y%21&a=2&&c");
  ASSERT_FALSE(err);
  EXPECT_EQ(q, (http::Query{{"a", {"1", "2"}}, {"b", {"x y!"}}, {"c", {""}}}));
}

}  // namespace
}  // namespace bv
