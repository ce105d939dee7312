/*
 * Pins down the JSON code from both ends: the exact text the writer produces, and what the parsers
 * accept, keep and refuse, down to the wording of the errors. Parsed values are mostly compared by
 * encoding them again, so a change in encode shows up in parser tests too. The record tests go
 * through parseRecord and then a RecordReader, whose field calls write into the caller's variables
 * and hold the first error until error() is asked for. The tests share no state, only small
 * helpers.
 */
#include "base/json.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace bv::json {
namespace {

std::string str(const Value& v) {
  return encode(v);
}

// Plain decimals are used from 0.000001 up to below 1e21, and an exponent outside that range: 1e20
// is written out in full, 1e21 becomes 1e+21, and 9.99e-7 keeps its exponent. Digits stop once
// they identify the double, so 12345678901234567890 ends in zeros as 12345678901234567000. The
// sign of negative zero survives.
TEST(Json, FormatFloatLikeGo) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {8.0, "8"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {5e-324, "5e-324"},
      {-0.0, "-0"},
      {0.0, "0"},
      {0.1, "0.1"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {0.00000123, "0.00000123"},
      {9.99e-7, "9.99e-7"},
      {123456789.125, "123456789.125"},
      {-2.5, "-2.5"},
      {1e-10, "1e-10"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {12345678901234567890.0, "12345678901234567000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatFloat(c.in), c.want) << c.want;
    // Encoding a Value must give the same text as calling the formatter directly.
    EXPECT_EQ(str(Value::number(c.in)), c.want) << c.want;
  }
  // JSON has no spelling for NaN or infinity, so both come out as null instead of breaking the
  // document.
  EXPECT_EQ(formatFloat(std::nan("")), "null");
  EXPECT_EQ(formatFloat(std::numeric_limits<double>::infinity()), "null");
}

TEST(Json, WriterStringsLikeGo) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"<&>", R"("\u003c\u0026\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"a\xE2\x82z", R"("a\ufffd\ufffdz")"},        // truncated 3-byte sequence
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},         // a real U+FFFD stays
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"한국어 é", "\"한국어 é\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendString(out, c.in);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

// Drives the writer through each kind of nesting to show that the caller never supplies
// separators: they depend on what was written before at the same level, also after an empty
// container has closed.
TEST(Json, WriterPlacesCommasAndColons) {
  Writer w;
  // The smallest 64-bit integer is spelled as a subtraction because 9223372036854775808 without
  // its sign does not fit a signed 64-bit literal.
  w.beginObject()
      .key("a")
      .integer(-9223372036854775807 - 1)
      .key("b")
      .beginArray()
      .integer(1)
      .beginObject()
      .endObject()
      .beginArray()
      .endArray()
      .null()
      .boolean(true)
      .endArray()
      .key("c")
      .beginObject()
      .key("x")
      .number(0.5)
      .key("y")
      .raw(R"({"r":1})")
      .endObject()
      .key("d")
      .bytes("hi!?")
      .key("<")
      .string("s")
      .endObject();
  EXPECT_EQ(w.str(),
            R"({"a":-9223372036854775808,"b":[1,{},[],null,true],"c":{"x":0.5,"y":{"r":1}},)"
            R"("d":"aGkhPw==","\u003c":"s"})");
  // A single number is a complete document; no enclosing object or array has to be opened first.
  Writer top;
  top.integer(1);
  EXPECT_EQ(top.take(), "1");
}

// Order comes from comparing key bytes, not from insertion or numeric value: 10 sorts before 2,
// and upper-case B before lower-case b.
TEST(Json, ValueEncodesKeysInByteOrder) {
  Object o;
  o["2"] = Value::integer(2);
  o["10"] = Value::integer(10);
  o["1"] = Value::integer(1);
  o["b"] = Value::array({Value::array(), Value::object(), Value::string("x"), Value::null()});
  o["B"] = Value::boolean(false);
  EXPECT_EQ(str(Value::object(o)), R"({"1":1,"10":10,"2":2,"B":false,"b":[[],{},"x",null]})");
  // A number made from text is written exactly as given, so the trailing zero stays.
  EXPECT_EQ(str(Value::numberText("1.50")), "1.50");
  EXPECT_EQ(str(Value::integer(7)), "7");
}

// A Value behaves like plain data: changing a copy through asArray or asObject must leave the
// source as it was, whatever storage the two may share inside.
TEST(Json, ValueCopiesDoNotShareChanges) {
  Value a = Value::array({Value::integer(1)});
  Value b = a;
  b.asArray().push_back(Value::integer(2));
  EXPECT_EQ(a.asArray().size(), 1u);
  EXPECT_EQ(b.asArray().size(), 2u);
  Value o = Value::object();
  Value p = o;
  p.asObject()["k"] = Value::string("v");
  EXPECT_EQ(o.find("k"), nullptr);
  ASSERT_NE(p.find("k"), nullptr);
  EXPECT_EQ(p.find("k")->asString(), "v");
  // Looking up a member on something that is not an object gives nullptr, the same answer as for a
  // missing member.
  EXPECT_EQ(Value::string("v").find("k"), nullptr);
}

// Each input is parsed in both number modes and encoded again. Text mode returns the number's
// spelling, so 1.50 and 1E-7 survive, while the default mode rewrites them from the double.
// Members come back sorted, and of a repeated name the last value wins.
TEST(Json, RoundTripsKeepMembersAndNumberText) {
  struct Case {
    const char* in;
    const char* text;    // numbersAsText
    const char* float_;  // float64 mode
  } cases[] = {
      {R"( {"z":1.50,"a":{"unknown":[1,2,{"x":null}]},"n":-0} )",
       R"({"a":{"unknown":[1,2,{"x":null}]},"n":-0,"z":1.50})",
       R"({"a":{"unknown":[1,2,{"x":null}]},"n":-0,"z":1.5})"},
      {"12345678901234567890", "12345678901234567890", "12345678901234567000"},
      {"[1e2,1E-7,-0.0,0]", "[1e2,1E-7,-0.0,0]", "[100,1e-7,-0,0]"},
      {"1e400", "1e400", nullptr},
      {"1e-400", "1e-400", "0"},
      {R"({"k":1,"k":2})", R"({"k":2})", R"({"k":2})"},
      {R"("<\u00e9\ud83d\ude00\/>")", "\"\\u003cé😀/\\u003e\"", "\"\\u003cé😀/\\u003e\""},
      // Unpaired surrogates and invalid bytes are read as U+FFFD, a valid
      // rune that is written back as it is.
      {R"(["\ud800","\udc00x","\ud800\u0041"])", "[\"\uFFFD\",\"\uFFFDx\",\"\uFFFDA\"]",
       "[\"\uFFFD\",\"\uFFFDx\",\"\uFFFDA\"]"},
      {"\"a\xffz\xE2\x82\"", "\"a\uFFFDz\uFFFD\uFFFD\"", "\"a\uFFFDz\uFFFD\uFFFD\""},
      {"[true,false,null,\"\"]", "[true,false,null,\"\"]", "[true,false,null,\"\"]"},
  };
  for (const auto& c : cases) {
    auto t = parse(c.in, ParseOptions{true});
    ASSERT_FALSE(t.err) << c.in << ": " << t.err.message();
    EXPECT_EQ(str(t.value()), c.text) << c.in;
    auto f = parse(c.in);
    // A null float_ marks input that only text mode can hold. Overflow is refused, as with 1e400,
    // but underflow is not: 1e-400 quietly becomes 0.
    if (c.float_ == nullptr) {
      ASSERT_TRUE(f.err) << c.in;
      // This works because the failing input is a bare number, so the whole input is also the text
      // quoted in the error.
      EXPECT_EQ(f.err.message(), std::string("json: number ") + c.in + " is out of range");
    } else {
      ASSERT_FALSE(f.err) << c.in << ": " << f.err.message();
      EXPECT_EQ(str(f.value()), c.float_) << c.in;
    }
  }
}

// Even in the default mode a parsed number carries its source text beside the double; isText tells
// which of the two modes made it.
TEST(Json, NumbersKeepTextAndValue) {
  auto r = parse("[-0,1.50,12345678901234567890]");
  ASSERT_FALSE(r.err);
  const Array& a = r.value().asArray();
  EXPECT_EQ(a[0].asNumber().text, "-0");
  // Negative zero compares equal to zero, so only the sign bit can show that the minus was kept.
  EXPECT_TRUE(std::signbit(a[0].asNumber().value));
  EXPECT_FALSE(a[0].asNumber().isText);
  EXPECT_EQ(a[1].asNumber().text, "1.50");
  EXPECT_EQ(a[1].asNumber().value, 1.5);
  EXPECT_EQ(a[2].asNumber().text, "12345678901234567890");
  EXPECT_EQ(a[2].asNumber().value, 12345678901234567890.0);
  auto t = parse("-0", ParseOptions{true});
  ASSERT_FALSE(t.err);
  EXPECT_TRUE(t.value().asNumber().isText);
  EXPECT_EQ(t.value().asNumber().text, "-0");
  EXPECT_TRUE(std::signbit(t.value().asNumber().value));
}

// Numbers from the default mode are equal when their doubles are, so 1 and 1.0 match despite
// different source text. Text-mode numbers compare by spelling, and one never equals a number of
// the other mode even if both read 1.
TEST(Json, ValueEquality) {
  auto a = parse(R"({"a":[1,"x",null,true]})");
  auto b = parse(R"({"a":[1.0,"x",null,true]})");
  EXPECT_EQ(a.value(), b.value());
  EXPECT_FALSE(a.value() == parse(R"({"a":[1,"x",null,false]})").value());
  EXPECT_FALSE(Value::numberText("1") == Value::numberText("1.0"));
  EXPECT_FALSE(Value::numberText("1") == Value::integer(1));
  EXPECT_EQ(Value::integer(1), Value::number(1.0));
}

// The wording is part of the contract, including which character is blamed. A leading zero is a
// whole number by itself, so in 01 the 1 is reported as trailing data. A byte order mark is not
// skipped: its first byte, EF, is named as the single character ï.
TEST(Json, ParseErrors) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      // Go's scanner ends with a space: a literal cut short names that space.
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"-", "invalid character ' ' in numeric literal"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 2}", "invalid character '2' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"01", "invalid character '1' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"fals0", "invalid character '0' in literal false (expecting 'e')"},
      {"\xEF\xBB\xBF{}", "invalid character 'ï' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"[1]]", "invalid character ']' after top-level value"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.in);
    ASSERT_TRUE(r.err) << c.in;
    EXPECT_EQ(r.err.message(), c.want) << c.in;
    // The validity check must refuse whatever parse refuses here, since callers may use it without
    // building a value.
    EXPECT_FALSE(valid(c.in)) << c.in;
  }
  EXPECT_TRUE(valid(" [1, {\"a\": \"\\u00e9\"}] \n"));
  // A stray byte inside a string is still valid, in line with the parser, which reads it as
  // U+FFFD.
  EXPECT_TRUE(valid("\"\xff\""));
}

// Nesting and the number of elements are bounded before anything is built:
// a text past either limit is refused with an error that names the limit,
// exactly at the limit it is read; the writer writes no deeper than the
// reader reads.
TEST(Json, ReaderAndWriterLimits) {
  // Builds balanced arrays: a depth of 3 gives [[[]]].
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Builds an array of n zeros, which counts as n + 1 elements because the array itself is one.
  // That is why kMaxElements - 1 zeros just fit and kMaxElements zeros are one too many.
  auto zeros = [](size_t n) {
    std::string out = "[";
    for (size_t i = 0; i < n; i++) out += i ? ",0" : "0";
    return out + "]";
  };
  const std::string depthError =
      "json: nesting deeper than " + std::to_string(kMaxDepth) + " levels";
  const std::string countError =
      "json: more than " + std::to_string(kMaxElements) + " elements (values and member names)";
  struct Case {
    const char* name;
    std::string text;
    std::string wantErr;  // "" accepted
  } cases[] = {
      {"nesting at the limit", nested(kMaxDepth), ""},
      {"one level more", nested(kMaxDepth + 1), depthError},
      {"objects one level too deep",
       std::string(kMaxDepth, '[') + "{}" + std::string(kMaxDepth, ']'), depthError},
      {"far too deep, cut short", std::string(100000, '['), depthError},
      {"elements at the limit (the array and its zeros)", zeros(kMaxElements - 1), ""},
      {"one element more", zeros(kMaxElements), countError},
      {"member names count",
       "{" +
           [] {
             std::string members;
             // Each member counts twice, once for its name and once for its value, and the object
             // adds one. With a limit of 10, five members make 11, one over. This relies on an
             // even limit; with an odd one the text would land exactly on it and be accepted.
             for (size_t i = 0; i < kMaxElements / 2; i++) {
               members += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
             }
             return members;
           }() +
           "}",
       countError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both entry points must enforce the same limits with the same messages. For the unclosed
    // brackets this also shows that depth is reported before the missing end is noticed.
    for (bool first : {false, true}) {
      auto r = first ? parseFirst(c.text) : parse(c.text);
      if (c.wantErr.empty()) {
        EXPECT_FALSE(r.err) << r.err.message();
      } else {
        ASSERT_TRUE(r.err);
        EXPECT_EQ(r.err.message(), c.wantErr);
      }
    }
  }
  // A record reader's limit is its own; validity alone is Go's (depth 10000).
  EXPECT_EQ(parseRecord(R"({"a":)" + zeros(kMaxRecordElements) + "}", "the record").err.message(),
            "json: more than " + std::to_string(kMaxRecordElements) +
                " elements (values and member names)");
  EXPECT_TRUE(valid(nested(10000)));
  EXPECT_FALSE(valid(nested(10001)));

  // The writer: a value built deeper than the reader's limit is written to
  // the limit, with null below it, and the error says so.
  Value deep = Value::array();
  // The starting array is level one and the loop wraps it kMaxDepth + 9 times, so the value ends
  // up ten levels past the limit.
  for (size_t i = 1; i < kMaxDepth + 10; i++) deep = Value::array({deep});
  Writer w;
  w.value(deep);
  ASSERT_TRUE(w.error());
  EXPECT_EQ(w.error().message(),
            "json: nesting deeper than " + std::to_string(kMaxDepth) + " levels written as null");
  // The array that would be one level too deep is replaced whole by null, and the brackets around
  // it are still closed, so the output stays readable by the parser.
  EXPECT_EQ(w.str(), std::string(kMaxDepth, '[') + "null" + std::string(kMaxDepth, ']'));
  EXPECT_FALSE(parse(w.str()).err);
  Writer shallow;
  // At exactly the limit nothing is cut and no error is set.
  shallow.value(parse(nested(kMaxDepth)).value());
  EXPECT_FALSE(shallow.error());
  EXPECT_EQ(shallow.str(), nested(kMaxDepth));
}

// Reads one value from the front of the input and leaves the rest alone. Blank input gives EOF and
// a value cut short gives unexpected EOF, so a caller reading a series of values can tell a clean
// end from a broken one; parse words both cases differently.
TEST(Json, ParseFirstIgnoresTrailingBytes) {
  struct Case {
    std::string in;
    const char* encoded;  // nullptr: error
    size_t consumed;
    const char* err;
  } cases[] = {
      {R"( {"a":1}{"b":2})", R"({"a":1})", 8, nullptr},
      {"[1] trailing garbage", "[1]", 3, nullptr},
      {"123abc", "123", 3, nullptr},
      {"123", "123", 3, nullptr},
      {"true false", "true", 4, nullptr},
      {"\"s\"x", "\"s\"", 3, nullptr},
      {"", nullptr, 0, "EOF"},
      {" \n\t", nullptr, 0, "EOF"},
      {"[1,", nullptr, 0, "unexpected EOF"},
      {"12.", nullptr, 0, "unexpected EOF"},
      {"]", nullptr, 0, "invalid character ']' looking for beginning of value"},
      {"1e999 ", nullptr, 0, "json: number 1e999 is out of range"},
  };
  for (const auto& c : cases) {
    // The odd starting value makes it visible if a successful call leaves consumed unset. The
    // count runs from the start of the input to just behind the value: the first case has one
    // space plus seven bytes of object, so 8.
    size_t consumed = 99;
    auto r = parseFirst(c.in, {}, &consumed);
    if (c.encoded) {
      ASSERT_FALSE(r.err) << c.in << ": " << r.err.message();
      EXPECT_EQ(str(r.value()), c.encoded) << c.in;
      EXPECT_EQ(consumed, c.consumed) << c.in;
    } else {
      ASSERT_TRUE(r.err) << c.in;
      EXPECT_EQ(r.err.message(), c.err) << c.in;
    }
  }
  auto t = parseFirst("1.50 1", ParseOptions{true});
  ASSERT_FALSE(t.err);
  EXPECT_EQ(str(t.value()), "1.50");
}

// A number held as a double is cut toward zero and clamped to the 64-bit range. Text, whether a
// number's or a string's, must be a whole integer in range, or the fallback is returned: 7.9 gives
// 7 as a double but -1 here as text. Strings may start with a plus sign but may not contain blanks
// or separators.
TEST(Json, IntNumber) {
  Value obj = Value::object({{"k", Value::integer(1)}});
  struct Case {
    Value v;
    int64_t want;
  } cases[] = {
      {Value::number(7.9), 7},
      {Value::number(-7.9), -7},
      {Value::number(1e300), std::numeric_limits<int64_t>::max()},
      {Value::number(-1e300), std::numeric_limits<int64_t>::min()},
      {Value::numberText("7.9"), -1},
      {Value::numberText("-0"), 0},
      {Value::numberText("42"), 42},
      {Value::numberText("9223372036854775807"), 9223372036854775807},
      {Value::numberText("9223372036854775808"), -1},
      {Value::numberText("-9223372036854775808"), std::numeric_limits<int64_t>::min()},
      {Value::numberText("1e3"), -1},
      {Value::string("+12"), 12},
      {Value::string("-12"), -12},
      {Value::string(" 12"), -1},
      {Value::string("12 "), -1},
      {Value::string(""), -1},
      {Value::string("+"), -1},
      {Value::string("1_000"), -1},
      {Value::boolean(true), -1},
      {Value::null(), -1},
      {Value::array(), -1},
      {obj, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(intNumber(&c.v, -1), c.want) << str(c.v);
  // A null pointer gives the fallback, so the result of find can be passed on without a check.
  EXPECT_EQ(intNumber(nullptr, -1), -1);
  auto parsed = parse(R"({"n":3.99})");
  EXPECT_EQ(intNumber(parsed.value().find("n"), 0), 3);
  auto text = parse(R"({"n":3.99,"m":30})", ParseOptions{true});
  // The same member that read as 3 above now gives the fallback, because text mode keeps the
  // spelling 3.99.
  EXPECT_EQ(intNumber(text.value().find("n"), 0), 0);
  EXPECT_EQ(intNumber(text.value().find("m"), 0), 30);
}

// The defaults are deliberately not empty or zero, so a field that was left alone can be told from
// one that was overwritten.
struct Rec {
  std::string s = "keep";
  bool b = true;
  int64_t i64 = 5;
  int i = 6;
  std::string raw = "r";
};

// Syntax errors and a top-level value of the wrong type end here before a field is touched. After
// that the field calls run without checks between them, because the reader remembers its first
// error and skips later fields.
Error readRec(std::string_view text, Rec& r) {
  auto p = parseRecord(text, "the record");
  if (p.err) return p.err;
  RecordReader rr(p.value(), "the record");
  rr.str("s", r.s);
  rr.boolean("b", r.b);
  rr.integer("i64", r.i64);
  // The target's type sets the range: an int is held to 32 bits, while the int64_t above takes the
  // full 64.
  rr.integer("i", r.i);
  rr.bytes("raw", r.raw);
  return rr.error();
}

TEST(Json, RecordReaderDecodesFields) {
  Rec r;
  // The unknown member is ignored, and its 1e999 does no harm although the default parse would
  // refuse it as out of range. The value -0 is accepted as the integer 0.
  ASSERT_FALSE(readRec(R"({"s":"x","b":false,"i64":-9223372036854775808,"i":-0,"raw":"aGk=",)"
                       R"("extra":[1e999]})",
                       r));
  EXPECT_EQ(r.s, "x");
  EXPECT_FALSE(r.b);
  EXPECT_EQ(r.i64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r.i, 0);
  EXPECT_EQ(r.raw, "hi");

  Rec kept;
  // A null member counts as absent: the field keeps its earlier value and no error is set.
  ASSERT_FALSE(readRec(R"({"s":null,"b":null,"i64":null,"i":null,"raw":null})", kept));
  EXPECT_EQ(kept.s, "keep");
  EXPECT_TRUE(kept.b);
  EXPECT_EQ(kept.i64, 5);
  EXPECT_EQ(kept.i, 6);
  EXPECT_EQ(kept.raw, "r");
  ASSERT_FALSE(readRec("{}", kept));
  // A bare null in place of the whole record is treated like an empty object.
  ASSERT_FALSE(readRec("null", kept));
  EXPECT_EQ(kept.s, "keep");

  Rec folded;
  // Member names match without regard to case, so S fills the field asked for as s.
  ASSERT_FALSE(readRec(R"({"S":"upper","I64":9})", folded));
  EXPECT_EQ(folded.s, "upper");
  EXPECT_EQ(folded.i64, 9);
}

// Integers are judged by their spelling, so 1.0 and 1e2 are refused although their values are
// whole, and the error quotes the number as written. Base64 errors give a byte offset in the
// encoded text: in aG==aGk= it is 4, the first byte after the padding.
TEST(Json, RecordReaderErrors) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"s":1})", "json: member \"s\" of the record must be a string, not a number"},
      {R"({"s":true})", "json: member \"s\" of the record must be a string, not a boolean"},
      {R"({"s":[]})", "json: member \"s\" of the record must be a string, not an array"},
      {R"({"s":{}})", "json: member \"s\" of the record must be a string, not an object"},
      {R"({"b":"true"})", "json: member \"b\" of the record must be a boolean, not a string"},
      {R"({"b":0})", "json: member \"b\" of the record must be a boolean, not a number"},
      {R"({"i64":"1"})", "json: member \"i64\" of the record must be an integer, not a string"},
      {R"({"i64":1.5})",
       "json: member \"i64\" of the record must be an integer, not the number 1.5"},
      {R"({"i64":1.0})",
       "json: member \"i64\" of the record must be an integer, not the number 1.0"},
      {R"({"i64":1e2})",
       "json: member \"i64\" of the record must be an integer, not the number 1e2"},
      {R"({"i64":9223372036854775808})",
       "json: member \"i64\" of the record must be an integer, not the number 9223372036854775808"},
      {R"({"i64":1e400})",
       "json: member \"i64\" of the record must be an integer, not the number 1e400"},
      {R"({"i":2147483648})",
       "json: member \"i\" of the record must be an integer of 32 bits, not the number 2147483648"},
      {R"({"i":-2147483649})",
       "json: member \"i\" of the record must be an integer of 32 bits, not the number "
       "-2147483649"},
      {R"({"raw":5})",
       "json: member \"raw\" of the record must be Base64 text in a string, not a number"},
      {R"({"raw":"a*=="})", "illegal base64 data at input byte 1"},
      {R"({"raw":"aGk"})", "illegal base64 data at input byte 0"},
      {R"({"raw":"aG==aGk="})", "illegal base64 data at input byte 4"},
      // Only the first error is kept.
      {R"({"s":1,"b":"x"})", "json: member \"s\" of the record must be a string, not a number"},
      {R"({"b":"x","i64":true})",
       "json: member \"b\" of the record must be a boolean, not a string"},
      {"[1]", "json: the record must be an object, not an array"},
      {"\"x\"", "json: the record must be an object, not a string"},
      {"1", "json: the record must be an object, not a number"},
      {"true", "json: the record must be an object, not a boolean"},
      {"{", "unexpected end of JSON input"},
      {"{}x", "invalid character 'x' after top-level value"},
  };
  for (const auto& c : cases) {
    Rec r;
    Error e = readRec(c.in, r);
    ASSERT_TRUE(e) << c.in;
    EXPECT_EQ(e.message(), c.want) << c.in;
  }
  // After an error later fields are left alone.
  Rec r;
  // Both b and i are valid here, yet they keep their defaults because s failed before them.
  ASSERT_TRUE(readRec(R"({"s":1,"b":false,"i":9})", r));
  EXPECT_TRUE(r.b);
  EXPECT_EQ(r.i, 6);
}

// A strict record with a list of byte strings, as the broadcast request is
// read: every member must be one the reader asked for.
Error readStrict(std::string_view text, std::string& s, std::vector<std::string>& list) {
  auto p = parseRecord(text, "the record");
  if (p.err) return p.err;
  RecordReader rr(p.value(), "the record");
  rr.str("s", s);
  rr.byteList("list", list);
  // Comes after the field calls, when s and list have been asked for and count as known. A type
  // error found by then is kept in preference to an unknown member.
  rr.refuseUnknown();
  return rr.error();
}

// A null inside the list becomes an empty string, but a null or missing list leaves the caller's
// vector alone. An empty array is different: it clears the vector.
TEST(Json, RecordReaderStrictRecordsAndByteLists) {
  struct Case {
    const char* in;
    std::vector<std::string> list;  // when accepted
    const char* error;
  } cases[] = {
      {R"({"s":"x","list":["aGk=","",null]})", {"hi", "", ""}, ""},
      {R"({"S":"x","LIST":["aGk="]})", {"hi"}, ""},  // case folded, as the fields are read
      {R"({"list":[]})", {}, ""},
      {R"({"list":null})", {"kept"}, ""},
      {R"({})", {"kept"}, ""},
      {R"({"s":"x","other":1})", {}, "json: unknown member \"other\" of the record"},
      {R"({"s":"x","":1})", {}, "json: unknown member \"\" of the record"},
      {R"({"list":"aGk="})",
       {},
       "json: member \"list\" of the record must be an array of Base64 texts, not a string"},
      {R"({"list":["aGk=",5]})",
       {},
       "json: element 1 of member \"list\" of the record must be Base64 text in a string, not "
       "a number"},
      {R"({"list":["aGk=",["aGk="]]})",
       {},
       "json: element 1 of member \"list\" of the record must be Base64 text in a string, not "
       "an array"},
      {R"({"list":["aGk=","a*=="]})",
       {},
       "json: element 1 of member \"list\" of the record: illegal base64 data at input byte 1"},
      // A type error is reported before an unknown member.
      {R"({"zz":1,"s":2})", {}, "json: member \"s\" of the record must be a string, not a number"},
  };
  for (const auto& c : cases) {
    std::string s;
    // The initial entry shows whether the list was replaced or left untouched; it must not remain
    // in front of the decoded entries.
    std::vector<std::string> list{"kept"};
    Error e = readStrict(c.in, s, list);
    EXPECT_EQ(e.message(), c.error) << c.in;
    // The list is compared only on success; what it holds after an error is not promised.
    if (!e) {
      EXPECT_EQ(list, c.list) << c.in;
    }
  }
}

// member gives access to values the typed calls do not cover, such as nested objects, and returns
// nullptr when the name is absent.
TEST(Json, RecordReaderMemberAndNonObject) {
  auto p = parse(R"({"nested":{"a":1}})");
  RecordReader rr(p.value(), "the record");
  ASSERT_NE(rr.member("nested"), nullptr);
  EXPECT_TRUE(rr.member("nested")->isObject());
  EXPECT_EQ(rr.member("missing"), nullptr);
  Value notObject = Value::string("x");
  RecordReader other(notObject, "config");
  std::string s = "unchanged";
  // Over a value that is not an object the reader finds no members and sets no error. Refusing
  // such input is the work of parseRecord, so a caller that skips it must check the type itself.
  other.str("s", s);
  EXPECT_EQ(s, "unchanged");
  EXPECT_FALSE(other.error());
}

}  // namespace
}  // namespace bv::json
