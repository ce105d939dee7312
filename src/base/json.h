// JSON as the agent writes and reads it.
//
// The writer produces exactly the bytes of Go's encoding/json: compact,
// members in the order the caller writes them (records: declaration order;
// free-form objects: ascending byte order of keys, which Value's std::map
// gives), '<' '>' '&' as \u003c \u003e \u0026, U+2028/U+2029 escaped,
// invalid UTF-8 as \ufffd, float64 numbers as Go formats them.
//
// The reader parses free-form values, keeping every member, and can keep a
// number's exact decimal text (Go's json.Number) where a request body asks
// for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace bv::json {

// ---------------------------------------------------------------- values

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;  // byte order of keys

// A JSON number: always its decimal text as read (or as formatted), and its
// float64 value. `isText` marks a number that is to be treated as
// json.Number (written back as its text, read by intNumber as a decimal
// integer); otherwise it behaves as a float64 (written back in Go's float
// format, truncated by intNumber).
struct Number {
  std::string text;
  double value = 0;
  bool isText = false;
};

class Value {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;  // null
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Frees nested containers one level at a time, so a deeply nested value
  // does not recurse through the stack.
  ~Value();
  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value number(double d);              // a float64 number
  static Value numberText(std::string text);  // a json.Number
  static Value integer(int64_t i);            // a float64 holding i
  static Value fromNumber(Number n);          // n as it is (text, value, isText)
  static Value string(std::string s);
  static Value array(Array a = {});
  static Value object(Object o = {});

  Type type() const;
  bool isNull() const { return type() == Type::kNull; }
  bool isBool() const { return type() == Type::kBool; }
  bool isNumber() const { return type() == Type::kNumber; }
  bool isString() const { return type() == Type::kString; }
  bool isArray() const { return type() == Type::kArray; }
  bool isObject() const { return type() == Type::kObject; }

  // Accessors for the held type (undefined for another type; check first).
  bool asBool() const;
  const Number& asNumber() const;
  const std::string& asString() const;
  const Array& asArray() const;
  Array& asArray();
  const Object& asObject() const;
  Object& asObject();

  // Member lookup on an object; nullptr when absent or not an object.
  const Value* find(std::string_view key) const;

  bool operator==(const Value& other) const;

 private:
  // Moves the members of a container this value alone owns into out.
  void releaseMembers(std::vector<Value>& out);

  std::variant<std::monostate, bool, Number, std::string, std::shared_ptr<Array>,
               std::shared_ptr<Object>>
      v_;
};

// ---------------------------------------------------------------- reading

// The reader's limits. A document is checked against them before anything is
// built, so what a refused text costs is its own bytes; what an accepted one
// costs is bounded by its elements. Nesting also bounds the recursion of
// everything that walks a value (writing, comparing, freeing).
inline constexpr size_t kMaxDepth = 512;
// Values and member names of one document (a request body, an answer): far
// more than any of the agent's documents holds (a schedule at its 4 MiB limit
// holds about 10 bytes of text per element).
inline constexpr size_t kMaxElements = 262144;
// The same for a record (the configuration, a broker envelope), whose
// members are few.
inline constexpr size_t kMaxRecordElements = 65536;

struct ParseOptions {
  // Keep numbers as json.Number (Go's Decoder.UseNumber).
  bool numbersAsText = false;
  // Deeper nesting fails with "json: nesting deeper than N levels".
  size_t maxDepth = kMaxDepth;
  // More elements fail with "json: more than N elements (values and member
  // names)".
  size_t maxElements = kMaxElements;
};

// Parses exactly one JSON value; white space may surround it. Errors carry
// Go's texts ("unexpected end of JSON input", "invalid character 'x' ..."),
// or name the limit that the text exceeds.
Result<Value> parse(std::string_view text, ParseOptions options = {});
// Parses the first JSON value of text and ignores what follows it (Go's
// json.Decoder.Decode); *consumed gets the bytes used when not null.
Result<Value> parseFirst(std::string_view text, ParseOptions options = {},
                         size_t* consumed = nullptr);
// True when text is exactly one valid JSON value (json.Valid).
bool valid(std::string_view text);

// The kind of a value with its article, for error texts ("a string",
// "a number", "a boolean", "an array", "an object", "null").
std::string kindOf(const Value& v);
// "json: DOCUMENT must be WANT, not KIND": a value of the wrong kind.
Error kindError(std::string_view document, std::string_view want, const Value& v);

// Lenient integer reading of a free-form value: a float64 number truncated
// toward zero; a json.Number or a string parsed as a decimal integer with an
// optional sign (def when that fails); anything else (absent = nullptr,
// null, boolean, object, array) gives def.
int64_t intNumber(const Value* v, int64_t def);

// Record decoding in Go's manner: a member that is absent or null leaves the
// field unchanged; a member of the wrong type is an error naming the member
// and the document, e.g. "json: member "server_url" of the configuration
// must be a string, not a number". Integers must be integral numbers within
// int64; bytes are standard Base64 in a string.
class RecordReader {
 public:
  // `document` names what the object is in error texts, in plain words
  // ("the configuration", "the request").
  RecordReader(const Value& object, std::string document);
  void str(std::string_view key, std::string& out);
  void boolean(std::string_view key, bool& out);
  void integer(std::string_view key, int64_t& out);
  void integer(std::string_view key, int& out);
  void bytes(std::string_view key, std::string& out);
  // An array of byte strings, each standard Base64 in a string; a null
  // element is an empty one.
  void byteList(std::string_view key, std::vector<std::string>& out);
  // The member, for the caller to decode itself (nullptr when absent).
  const Value* member(std::string_view key) const;
  // For a strict record, once every field has been read: a member that
  // matches none of the keys asked for so far (exactly or ignoring case) is
  // an error, "json: unknown member "KEY" of DOCUMENT".
  void refuseUnknown();
  // The first error met, if any.
  Error error() const { return err_; }

 private:
  const Value& obj_;
  std::string document_;
  Error err_;
  // The member of the key, for a field of the given type: nullptr when an
  // error stands already, the member is absent or null, or it is of another
  // type (an error naming it, `want` the type in words).
  const Value* field(std::string_view key, Value::Type type, std::string_view want);
  // The keys asked for, for refuseUnknown.
  mutable std::vector<std::string> asked_;
};

// Parses text as one JSON object (null gives an empty one) for the document
// named in errors ("json: the configuration must be an object, not a
// string"), with numbers as text and kMaxRecordElements.
Result<Value> parseRecord(std::string_view text, std::string_view document);

// ---------------------------------------------------------------- writing

// Go's encoding of a float64 (strconv 'f' with the shortest digits; 'e' form
// below 1e-6 and from 1e21 on, exponent without a leading zero).
std::string formatFloat(double d);
// Appends s as a JSON string with Go's escapes.
void appendString(std::string& out, std::string_view s);

// value() writes nesting up to kMaxDepth, the reader's limit, and no deeper:
// a container below that depth is written as null and error() tells of it,
// so whatever is written can be read back and no value makes the writer
// recurse without end.
class Writer {
 public:
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& boolean(bool b);
  Writer& null();
  Writer& integer(int64_t i);
  Writer& number(double d);
  // Standard Base64 of the bytes, as a string (Go's []byte).
  Writer& bytes(std::string_view b);
  // A pre-encoded JSON text, written as it is.
  Writer& raw(std::string_view json);
  Writer& value(const Value& v);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  // Set when a container deeper than kMaxDepth was refused.
  Error error() const { return err_; }

 private:
  void separate();
  std::string out_;
  Error err_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool afterKey_ = false;
};

// The compact encoding of a free-form value (a container deeper than
// kMaxDepth written as null; Writer::error tells of it).
std::string encode(const Value& v);

}  // namespace bv::json
