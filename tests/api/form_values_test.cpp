/*
 * Sends POST requests with varying content types, query strings and bodies through readFormValues
 * and compares either the collected values or the exact error text. Each table row is built into
 * its own request, so no row depends on an earlier one.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/request.h"

namespace bv {
namespace {

// What a submitted form yields: the body's values when it is URL-encoded,
// then the query's, or the parser's message.
TEST(ReadFormValues, BodyThenQueryByContentType) {
  struct Case {
    const char* name;
    const char* contentType;  // nullptr: none
    std::string target;
    std::string body;
    // Order within a key matters: for body "a=b1" and query "a=q" the list must be b1, then q.
    http::Query want;
    const char* error;  // "" when it reads
  } cases[] = {
      {"form body and query",
       "application/x-www-form-urlencoded",
       "/?a=q&c=3",
       "a=b1&b=2",
       {{"a", {"b1", "q"}}, {"b", {"2"}}, {"c", {"3"}}},
       ""},
      {"parameters and letter case",
       "Application/X-WWW-Form-Urlencoded; charset=UTF-8",
       "/",
       "x=%EC%95%88+1",
       {{"x", {"\xEC\x95\x88 1"}}},
       ""},
      {"no content type: query only", nullptr, "/?a=1", "b=2", {{"a", {"1"}}}, ""},
      {"another type: query only", "text/plain", "/?a=1", "b=2", {{"a", {"1"}}}, ""},
      {"multipart: query only", "multipart/form-data; boundary=x", "/", "b=2", {}, ""},
      {"bad escape in the body",
       "application/x-www-form-urlencoded",
       "/",
       "a=%zz",
       {},
       "invalid URL escape \"%zz\""},
      {"bad escape in the query",
       "application/x-www-form-urlencoded",
       "/?a=%2",
       "b=1",
       {},
       "invalid URL escape \"%2\""},
      {"semicolon",
       "application/x-www-form-urlencoded",
       "/",
       "a=1;b=2",
       {},
       "invalid semicolon separator in query"},
      {"malformed content type", "/plain", "/", "a=1", {}, "mime: no media type"},
      {"body over the limit",
       "application/x-www-form-urlencoded",
       "/",
       "a=" + std::string(100, 'x'),
       {},
       "request body too large"},
  };
  for (const Case& c : cases) {
    auto [r, reqErr] = http::newRequest("POST", c.target, c.body);
    ASSERT_FALSE(reqErr) << c.name;
    // A null contentType leaves the header unset, which is a different case from a type that is
    // present but malformed.
    if (c.contentType) r.header.set("Content-Type", c.contentType);
    // The limit of 64 bytes is passed by one row alone: "a=" and 100 letters make 102 bytes.
    auto [values, err] = readFormValues(r, 64);
    EXPECT_EQ(err ? err.message() : "", c.error) << c.name;
    // On an error only the message is checked, not the values.
    if (!err) EXPECT_EQ(values, c.want) << c.name;
  }
}

}  // namespace
}  // namespace bv
