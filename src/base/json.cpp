/*
 * Reads JSON text into Value trees, reads typed fields out of them and writes JSON again,
 * following Go's rules and error texts. Reading takes two passes: Scanner checks syntax and limits
 * byte by byte and counts the items of each array, then Builder makes the tree without checking
 * syntax again, so it needs text the scanner accepted and the sizes from that same scan.
 * RecordReader picks named members from an object and holds on to its first error. Writer appends
 * text directly and tracks commas by itself. Scanner, Builder and Value's destructor use explicit
 * stacks, while comparing and writing a tree recurse.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/guard.h"
#include "base/hex.h"
#include "base/strings.h"

namespace bv::json {

namespace {

std::string decimal(int64_t i) {
  // The longest int64 text has 20 characters, sign included, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  return std::string(buf, r.ptr);
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The decimal exponent of the leading significant digit of a number text
// ("123" -> 2, "0.05" -> -2, "1e400" -> 400); very negative for zero.
int64_t decimalMagnitude(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) i++;
  size_t intStart = i;
  while (i < t.size() && isDigit(t[i])) i++;
  std::string_view intPart = t.substr(intStart, i - intStart);
  std::string_view fracPart;
  if (i < t.size() && t[i] == '.') {
    size_t fracStart = ++i;
    while (i < t.size() && isDigit(t[i])) i++;
    fracPart = t.substr(fracStart, i - fracStart);
  }
  int64_t exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    i++;
    bool neg = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) neg = t[i++] == '-';
    for (; i < t.size() && isDigit(t[i]); i++) {
      // Digits past this bound are dropped, which keeps exp far from int64 overflow however long
      // the exponent text is.
      if (exp < 1000000000) exp = exp * 10 + (t[i] - '0');
    }
    if (neg) exp = -exp;
  }
  size_t k = intPart.find_first_not_of('0');
  // Digits after the first significant one raise the magnitude: "123e2" gives 3 - 0 - 1 + 2 = 4.
  if (k != std::string_view::npos) return static_cast<int64_t>(intPart.size() - k - 1) + exp;
  k = fracPart.find_first_not_of('0');
  // With no significant integer digit, zeros after the point lower it: in "0.05" k is 1, so the
  // result is -2.
  if (k != std::string_view::npos) return -static_cast<int64_t>(k + 1) + exp;
  return std::numeric_limits<int32_t>::min();
}

// The float64 value of a number text as Go's strconv.ParseFloat gives it:
// on overflow *overflow is set and the value is an infinity; underflow gives
// zero without error. A text that is no number gives 0.
double parseFloatText(std::string_view t, bool* overflow) {
  *overflow = false;
  double d = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec == std::errc()) return d;
  if (ec != std::errc::result_out_of_range) return 0;
  bool neg = !t.empty() && t[0] == '-';
  // from_chars reports overflow and underflow with the same code, and the magnitude tells them
  // apart: "1e400" gives 400 and becomes an infinity, "1e-400" gives -400 and becomes a zero that
  // keeps its sign.
  if (decimalMagnitude(t) >= 0) {
    *overflow = true;
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  return neg ? -0.0 : 0.0;
}

// ------------------------------------------------------------ scanning
//
// A port of Go's encoding/json scanner (scanner.go): it decides validity and
// gives Go's syntax error texts. It also holds the reader to its limits
// (nesting and number of elements) before anything is built, and notes how
// many elements each array holds, so that the builder below gives every array
// its exact size.

struct Limits {
  size_t maxDepth;
  size_t maxElements;
};

// A state machine fed one byte at a time: step_ points to the member function that judges the next
// byte, and parse_ holds one entry per open container. A number has no closing byte, so its end
// shows only when the following byte arrives; callers must therefore finish with eof() or an extra
// space.
class Scanner {
 public:
  explicit Scanner(Limits limits, std::vector<uint32_t>* arraySizes = nullptr)
      : limits_(limits), arraySizes_(arraySizes) {}

  // The callers act on kEnd, kEndObject, kEndArray and kError; the other codes just mean that
  // scanning goes on.
  enum Code {
    kContinue,
    kBeginLiteral,
    kBeginObject,
    kObjectKey,
    kObjectValue,
    kEndObject,
    kBeginArray,
    kArrayValue,
    kEndArray,
    kSkipSpace,
    kEnd,
    kError,
  };

  int step(unsigned char c) { return (this->*step_)(c); }
  // Asks whether the value just closed was the outermost one, without using up a byte of the text.
  // Given a space inside an open container it changes nothing that matters to the next step.
  int endValue(unsigned char c) { return stateEndValue(c); }

  int eof() {
    // Must come before the endTop_ test: for "1 x" the stray byte is recorded as an error while
    // endTop_ is already set and kEnd was returned.
    if (failed_) return kError;
    if (endTop_) return kEnd;
    // The space ends a pending number, so "12" completes here, while "[12" stays open and falls
    // through to the error below.
    step(' ');
    if (endTop_) return kEnd;
    // A literal cut short keeps the error that the space raised: "tr" reports an invalid ' ' in
    // literal true, expecting 'u'.
    if (!failed_) {
      failed_ = true;
      err_ = "unexpected end of JSON input";
    }
    return kError;
  }

  const std::string& err() const { return err_; }

 private:
  using StepFn = int (Scanner::*)(unsigned char);
  enum ParseState : unsigned char { kParseObjectKey, kParseObjectValue, kParseArrayValue };

  static bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  static std::string quoteChar(unsigned char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    // The byte is taken as a code point of its own, so a byte of 0x80 or more is reported as that
    // character and not as part of a UTF-8 sequence. The double quotes that quote() puts around it
    // are then swapped for single ones.
    std::string rune;
    appendRune(rune, c);
    std::string q = quote(rune);
    return "'" + q.substr(1, q.size() - 2) + "'";
  }

  int error(unsigned char c, std::string_view context) {
    // Parks the machine in stateError, so further steps return kError and leave the first message
    // in place.
    step_ = &Scanner::stateError;
    failed_ = true;
    err_ = "invalid character " + quoteChar(c) + " " + std::string(context);
    return kError;
  }

  int limitError(std::string message) {
    step_ = &Scanner::stateError;
    failed_ = true;
    err_ = std::move(message);
    return kError;
  }

  // Every value and every member name is one element.
  int element(int success) {
    // The limit itself is still allowed: with maxElements 3, "[1,2]" passes as one array and two
    // numbers, and a third number fails.
    if (++elements_ > limits_.maxElements) {
      return limitError("json: more than " + std::to_string(limits_.maxElements) +
                        " elements (values and member names)");
    }
    // Only direct items of an array count towards its size. A member name or value has an object
    // on top of parse_, so it is left out here though it does count in elements_.
    if (arraySizes_ && !parse_.empty() && parse_.back() == kParseArrayValue) {
      (*arraySizes_)[openArrays_.back()]++;
    }
    return success;
  }

  int push(ParseState ps, int success) {
    // Only containers use up depth: with maxDepth 2, "[[1]]" is accepted and "[[[" fails at the
    // third bracket.
    if (parse_.size() >= limits_.maxDepth) {
      return limitError("json: nesting deeper than " + std::to_string(limits_.maxDepth) +
                        " levels");
    }
    // Must run before parse_ grows, so that a nested container is credited to the array around it
    // and not to itself. "[[1,2]]" thus leaves the sizes 1 and 2.
    if (int r = element(success); r == kError) return r;
    parse_.push_back(ps);
    if (arraySizes_ && ps == kParseArrayValue) {
      openArrays_.push_back(arraySizes_->size());
      arraySizes_->push_back(0);
    }
    return success;
  }

  void pop() {
    // openArrays_ has entries for arrays alone, so it shrinks only when an array closes; otherwise
    // later items would be counted for the wrong array.
    if (arraySizes_ && parse_.back() == kParseArrayValue) openArrays_.pop_back();
    parse_.pop_back();
    if (parse_.empty()) {
      // The outermost bracket finishes the text at once, with no following byte needed, though the
      // caller still gets kEndObject or kEndArray for it.
      step_ = &Scanner::stateEndTop;
      endTop_ = true;
    } else {
      step_ = &Scanner::stateEndValue;
    }
  }

  int stateBeginValueOrEmpty(unsigned char c) {
    if (isSpace(c)) return kSkipSpace;
    // ']' is accepted just after '['. After a comma stateBeginValue takes over, which is why
    // "[1,]" is an error.
    if (c == ']') return stateEndValue(c);
    return stateBeginValue(c);
  }

  int stateBeginValue(unsigned char c) {
    if (isSpace(c)) return kSkipSpace;
    // Each case sets step_ before calling push() or element(), because a limit hit there redirects
    // step_ to stateError and that must be the last assignment.
    switch (c) {
      case '{':
        step_ = &Scanner::stateBeginStringOrEmpty;
        return push(kParseObjectKey, kBeginObject);
      case '[':
        step_ = &Scanner::stateBeginValueOrEmpty;
        return push(kParseArrayValue, kBeginArray);
      case '"':
        step_ = &Scanner::stateInString;
        return element(kBeginLiteral);
      case '-':
        step_ = &Scanner::stateNeg;
        return element(kBeginLiteral);
      // A leading zero goes to state0, which takes no further digits, so in "01" the '1' is
      // treated as a byte after a finished value and refused.
      case '0':
        step_ = &Scanner::state0;
        return element(kBeginLiteral);
      case 't':
        step_ = &Scanner::stateT;
        return element(kBeginLiteral);
      case 'f':
        step_ = &Scanner::stateF;
        return element(kBeginLiteral);
      case 'n':
        step_ = &Scanner::stateN;
        return element(kBeginLiteral);
      default:
        break;
    }
    if (c >= '1' && c <= '9') {
      step_ = &Scanner::state1;
      return element(kBeginLiteral);
    }
    return error(c, "looking for beginning of value");
  }

  int stateBeginStringOrEmpty(unsigned char c) {
    if (isSpace(c)) return kSkipSpace;
    if (c == '}') {
      // stateEndValue() accepts '}' only where a member value has ended, so the empty object has
      // to pose as being in that state.
      parse_.back() = kParseObjectValue;
      return stateEndValue(c);
    }
    return stateBeginString(c);
  }

  int stateBeginString(unsigned char c) {
    if (isSpace(c)) return kSkipSpace;
    if (c == '"') {
      step_ = &Scanner::stateInString;
      return element(kBeginLiteral);
    }
    return error(c, "looking for beginning of object key string");
  }

  // Handles the byte after a finished value or member name. The number states call it with the
  // byte that ended the number, so that byte is judged here as a separator, a bracket or a space.
  int stateEndValue(unsigned char c) {
    // Nothing is open, so a bare scalar was the whole text, and this byte already lies behind it.
    if (parse_.empty()) {
      step_ = &Scanner::stateEndTop;
      endTop_ = true;
      return stateEndTop(c);
    }
    if (isSpace(c)) {
      step_ = &Scanner::stateEndValue;
      return kSkipSpace;
    }
    switch (parse_.back()) {
      case kParseObjectKey:
        if (c == ':') {
          // The top entry flips between key and value as an object is read: ':' moves it to value
          // and ',' back to key, so the stack does not grow with the number of members.
          parse_.back() = kParseObjectValue;
          step_ = &Scanner::stateBeginValue;
          return kObjectKey;
        }
        return error(c, "after object key");
      case kParseObjectValue:
        if (c == ',') {
          parse_.back() = kParseObjectKey;
          step_ = &Scanner::stateBeginString;
          return kObjectValue;
        }
        if (c == '}') {
          pop();
          return kEndObject;
        }
        return error(c, "after object key:value pair");
      case kParseArrayValue:
        if (c == ',') {
          step_ = &Scanner::stateBeginValue;
          return kArrayValue;
        }
        if (c == ']') {
          pop();
          return kEndArray;
        }
        return error(c, "after array element");
    }
    return error(c, "");
  }

  int stateEndTop(unsigned char c) {
    // Like Go: complain about a non-space byte, but report the end first.
    if (!isSpace(c)) error(c, "after top-level value");
    return kEnd;
  }

  int stateInString(unsigned char c) {
    if (c == '"') {
      step_ = &Scanner::stateEndValue;
      return kContinue;
    }
    if (c == '\\') {
      step_ = &Scanner::stateInStringEsc;
      return kContinue;
    }
    // Control characters must be escaped, while bytes from 0x80 up pass unchecked; Builder deals
    // with invalid UTF-8 later.
    if (c < 0x20) return error(c, "in string literal");
    return kContinue;
  }

  int stateInStringEsc(unsigned char c) {
    switch (c) {
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
      case '\\':
      case '/':
      case '"':
        step_ = &Scanner::stateInString;
        return kContinue;
      case 'u':
        escU_ = 0;
        step_ = &Scanner::stateInStringEscU;
        return kContinue;
      default:
        return error(c, "in string escape code");
    }
  }

  int stateInStringEscU(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
      // Just the four hex digits are checked here. Whether surrogates form a pair is left to
      // Builder, so a lone one is valid syntax.
      if (++escU_ == 4) step_ = &Scanner::stateInString;
      return kContinue;
    }
    return error(c, "in \\u hexadecimal character escape");
  }

  int stateNeg(unsigned char c) {
    if (c == '0') {
      step_ = &Scanner::state0;
      return kContinue;
    }
    if (c >= '1' && c <= '9') {
      step_ = &Scanner::state1;
      return kContinue;
    }
    return error(c, "in numeric literal");
  }

  int state1(unsigned char c) {
    if (isDigit(static_cast<char>(c))) return kContinue;
    // Once a byte is no digit, what may follow is the same as after a single zero: a point, an
    // exponent or the end.
    return state0(c);
  }

  int state0(unsigned char c) {
    if (c == '.') {
      step_ = &Scanner::stateDot;
      return kContinue;
    }
    if (c == 'e' || c == 'E') {
      step_ = &Scanner::stateE;
      return kContinue;
    }
    // In "[12]" the ']' ends the number and closes the array in one step.
    return stateEndValue(c);
  }

  int stateDot(unsigned char c) {
    if (isDigit(static_cast<char>(c))) {
      step_ = &Scanner::stateDot0;
      return kContinue;
    }
    // At least one digit must follow the point, so "1." and "1.e5" are refused.
    return error(c, "after decimal point in numeric literal");
  }

  int stateDot0(unsigned char c) {
    if (isDigit(static_cast<char>(c))) return kContinue;
    if (c == 'e' || c == 'E') {
      step_ = &Scanner::stateE;
      return kContinue;
    }
    return stateEndValue(c);
  }

  int stateE(unsigned char c) {
    if (c == '+' || c == '-') {
      step_ = &Scanner::stateESign;
      return kContinue;
    }
    // The sign is optional, so an unsigned exponent takes the digit test of the signed one, which
    // also refuses an "e" with nothing after it.
    return stateESign(c);
  }

  int stateESign(unsigned char c) {
    if (isDigit(static_cast<char>(c))) {
      step_ = &Scanner::stateE0;
      return kContinue;
    }
    return error(c, "in exponent of numeric literal");
  }

  int stateE0(unsigned char c) {
    if (isDigit(static_cast<char>(c))) return kContinue;
    return stateEndValue(c);
  }

  // The letters of true, false and null after the first one.
  int literal(unsigned char c, const char* word) {
    char want = word[literalPos_];
    if (c != static_cast<unsigned char>(want)) {
      return error(c, std::string("in literal ") + word + " (expecting '" + want + "')");
    }
    if (word[++literalPos_] == '\0') step_ = &Scanner::stateEndValue;
    return kContinue;
  }
  int stateT(unsigned char c) { return literalStart(c, "true", &Scanner::stateTrue); }
  int stateF(unsigned char c) { return literalStart(c, "false", &Scanner::stateFalse); }
  int stateN(unsigned char c) { return literalStart(c, "null", &Scanner::stateNull); }
  int literalStart(unsigned char c, const char* word, StepFn next) {
    // The first letter was consumed by stateBeginValue(), so comparing resumes at index 1. step_
    // is set before literal(), which replaces it when the letter is wrong.
    literalPos_ = 1;
    step_ = next;
    return literal(c, word);
  }
  int stateTrue(unsigned char c) { return literal(c, "true"); }
  int stateFalse(unsigned char c) { return literal(c, "false"); }
  int stateNull(unsigned char c) { return literal(c, "null"); }

  int stateError(unsigned char) { return kError; }

  Limits limits_;
  std::vector<uint32_t>* arraySizes_;  // per array, in order of their '['
  std::vector<size_t> openArrays_;     // indexes into arraySizes_
  size_t elements_ = 0;
  StepFn step_ = &Scanner::stateBeginValue;
  // The nesting so far; its size is the depth that push() checks.
  std::vector<ParseState> parse_;
  bool endTop_ = false;
  bool failed_ = false;
  std::string err_;
  int escU_ = 0;
  size_t literalPos_ = 0;
};

// Go's checkValid: the syntax error of text as one JSON value, "" when valid.
std::string checkValid(std::string_view text, Limits limits,
                       std::vector<uint32_t>* arraySizes = nullptr) {
  Scanner s(limits, arraySizes);
  for (char c : text) {
    if (s.step(static_cast<unsigned char>(c)) == Scanner::kError) return s.err();
  }
  // Catches what no single byte shows: empty text, an unclosed container or string, and a stray
  // last byte after the value.
  if (s.eof() == Scanner::kError) return s.err();
  return {};
}

// Go's Decoder.readValue on a complete stream: finds the end of the first
// value (*end); returns the error text, "" on success.
std::string scanFirst(std::string_view text, Limits limits, std::vector<uint32_t>* arraySizes,
                      size_t* end) {
  Scanner s(limits, arraySizes);
  for (size_t i = 0; i < text.size(); i++) {
    switch (s.step(static_cast<unsigned char>(text[i]))) {
      // A top-level scalar ends on the byte after it, which is not part of it: "12 x" gives *end =
      // 2. A stray byte directly behind it is left for the next read and is no error here.
      case Scanner::kEnd:
        *end = i;
        return {};
      case Scanner::kEndObject:
      case Scanner::kEndArray:
        // A container is complete at its own bracket, so the byte behind it is not looked at:
        // "{}x" gives *end = 2.
        if (s.endValue(' ') == Scanner::kEnd) {
          *end = i + 1;
          return {};
        }
        break;
      case Scanner::kError:
        return s.err();
      default:
        break;
    }
  }
  // The text ran out; a space lets a final number, string or literal finish, and the value then
  // reaches to the end of the text.
  if (s.step(' ') == Scanner::kEnd) {
    *end = text.size();
    return {};
  }
  // Blank or empty text means there was no further value, "EOF"; a value that had begun and was
  // cut off gives "unexpected EOF".
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return "unexpected EOF";
  }
  return "EOF";
}

// ------------------------------------------------------------ building

// The code unit of a \uXXXX escape starting at text[i] (the backslash), or
// -1 when there is none.
int32_t escapeUnit(std::string_view text, size_t i) {
  // The length test comes first, so i may be the end of the text, as happens when escape() looks
  // for a second half there.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int32_t u = 0;
  for (size_t k = i + 2; k < i + 6; k++) {
    int h = hexDigit(text[k]);
    if (h < 0) return -1;
    u = u * 16 + h;
  }
  return u;
}

// Builds the value of a text that Scanner found to be one valid value, in
// one pass and without recursion: each array gets the exact size the scanner
// counted, so the tree costs what it holds and nothing else is kept aside.
// Strings are unquoted as Go does it: invalid UTF-8 bytes and \u escapes of
// unpaired surrogates become U+FFFD. Numbers keep their text; one beyond
// float64 is Go's error in float mode.
class Builder {
 public:
  // The text and the sizes are referred to and not copied, so both must outlive the builder; the
  // finished tree owns its strings.
  Builder(std::string_view text, const std::vector<uint32_t>& arraySizes, bool numbersAsText)
      : t_(text), arraySizes_(arraySizes), numbersAsText_(numbersAsText) {}

  Result<Value> build() {
    struct Open {
      Value container;
      std::string key;  // the member being read, in an object
    };
    std::vector<Open> open;
    for (;;) {
      Value v;
      space();
      // Reads of t_[i_] have no bounds test. They rely on the scanner having proved that a value,
      // a comma or a bracket is there.
      char c = t_[i_];
      if (c == '{' || c == '[') {
        i_++;
        Value container = c == '{' ? Value::object() : Value::array();
        // Sizes were recorded in the order of the '[' bytes, the order in which arrays are met
        // here. The index must advance for empty arrays too, or later arrays would get the wrong
        // size.
        if (c == '[') container.asArray().reserve(arraySizes_[nextArray_++]);
        space();
        // A container with content goes on the stack and the outer loop reads its first item; an
        // empty one is finished and is placed like a scalar.
        if (t_[i_] != '}' && t_[i_] != ']') {
          open.push_back(Open{std::move(container), {}});
          if (c == '{') open.back().key = memberName();
          continue;
        }
        i_++;
        v = std::move(container);
      } else if (Error err = scalar(v)) {
        return err;
      }
      // Puts v into the innermost open container, then closes each one that
      // ends here, until a comma asks for the next value.
      for (;;) {
        if (open.empty()) return {std::move(v), Error()};
        // This reference stays good until pop_back(), as nothing is pushed on open within the
        // inner loop.
        Open& top = open.back();
        if (top.container.isArray()) {
          top.container.asArray().push_back(std::move(v));
        } else {
          // The last of duplicate keys wins, as in Go's map decoding.
          top.container.asObject().insert_or_assign(std::move(top.key), std::move(v));
        }
        space();
        // Takes the byte after the item: a comma, or else the closing bracket, since the syntax is
        // known to be valid.
        if (t_[i_++] == ',') {
          if (top.container.isObject()) top.key = memberName();
          break;
        }
        // The closed container becomes the next v to place. For "[[1]]", the 1 goes into the inner
        // array, that array into the outer one, and with open then empty the outer one is
        // returned.
        v = std::move(top.container);
        open.pop_back();
      }
    }
  }

 private:
  void space() {
    while (i_ < t_.size() &&
           (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\r' || t_[i_] == '\n')) {
      i_++;
    }
  }

  // A member name and its colon.
  std::string memberName() {
    space();
    std::string k = string();
    space();
    i_++;  // ':'
    return k;
  }

  Error scalar(Value& v) {
    char c = t_[i_];
    if (c == '"') {
      v = Value::string(string());
    } else if (c == 't') {
      v = Value::boolean(true);
      i_ += 4;
    } else if (c == 'f') {
      v = Value::boolean(false);
      i_ += 5;
    } else if (c == 'n') {
      // v comes in freshly constructed from build() and is left so, which stands for null.
      i_ += 4;
    } else {
      // This loose character set is enough, because the scanner has checked the form and the byte
      // after a number can be only a space, a comma or a bracket.
      size_t j = i_;
      while (j < t_.size() && (isDigit(t_[j]) || std::strchr(".eE+-", t_[j]) != nullptr)) j++;
      std::string_view tok = t_.substr(i_, j - i_);
      i_ = j;
      bool overflow = false;
      double d = parseFloatText(tok, &overflow);
      // With numbersAsText the text is kept exactly and d may be an infinity; the caller then
      // decides whether the size matters.
      if (overflow && !numbersAsText_) {
        return Error::make("json: number " + std::string(tok) + " is out of range");
      }
      v = Value::fromNumber(Number{std::string(tok), d, numbersAsText_});
    }
    return Error();
  }

  // The string at i_ (its opening quote), unquoted.
  std::string string() {
    std::string out;
    i_++;
    for (;;) {
      char c = t_[i_];
      unsigned char u = static_cast<unsigned char>(c);
      if (c == '"') {
        i_++;
        return out;
      }
      if (c == '\\') {
        escape(out);
      } else if (u < 0x80) {
        out += c;
        i_++;
      } else {
        size_t len;
        if (decodeRune(t_, i_, &len) < 0) {
          out += "\xEF\xBF\xBD";
          // Moves on one byte only, so a run of bad bytes gives one U+FFFD for each, and a good
          // character right after a bad byte is still decoded.
          i_++;
        } else {
          out.append(t_.substr(i_, len));
          i_ += len;
        }
      }
    }
  }

  void escape(std::string& out) {
    int32_t unit = escapeUnit(t_, i_);
    if (unit < 0) {  // a two-character escape
      char e = t_[i_ + 1];
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        default:  // '"', '\\', '/'
          out += e;
      }
      i_ += 2;
      return;
    }
    i_ += 6;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      int32_t low = escapeUnit(t_, i_);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i_ += 6;
        appendRune(out, 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                            (static_cast<uint32_t>(low) - 0xDC00));
        return;
      }
      unit = 0xFFFD;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      unit = 0xFFFD;
    }
    appendRune(out, static_cast<uint32_t>(unit));
  }

  std::string_view t_;
  const std::vector<uint32_t>& arraySizes_;
  bool numbersAsText_;
  size_t i_ = 0;
  size_t nextArray_ = 0;
};

Limits limitsOf(const ParseOptions& options) {
  return Limits{options.maxDepth, options.maxElements};
}

}  // namespace

// ---------------------------------------------------------------- values

Value Value::boolean(bool b) {
  Value v;
  v.v_ = b;
  return v;
}

Value Value::number(double d) {
  Value v;
  v.v_ = Number{formatFloat(d), d, false};
  return v;
}

// The text is stored unchecked, and Writer copies it out as it stands, so the caller must pass a
// valid JSON number. One beyond float64 is accepted, with an infinity as its value.
Value Value::numberText(std::string text) {
  bool overflow;
  double d = parseFloatText(text, &overflow);
  Value v;
  v.v_ = Number{std::move(text), d, true};
  return v;
}

Value Value::fromNumber(Number n) {
  Value v;
  v.v_ = std::move(n);
  return v;
}

Value Value::integer(int64_t i) {
  Value v;
  // The text keeps all digits while the double may round: 9007199254740993 has the value
  // 9007199254740992.
  v.v_ = Number{decimal(i), static_cast<double>(i), false};
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.v_ = std::move(s);
  return v;
}

// Takes the tree apart with a list in place of nested destructor calls, so that deep nesting
// cannot exhaust the stack. Each v dies at the end of its turn with its members already moved to
// pending.
Value::~Value() {
  std::vector<Value> pending;
  releaseMembers(pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    v.releaseMembers(pending);
  }
}

void Value::releaseMembers(std::vector<Value>& out) {
  // A container that another Value still shares is left alone, and its last owner takes it apart.
  // The null test is for a moved-from Value, whose pointer is empty.
  if (auto* a = std::get_if<std::shared_ptr<Array>>(&v_); a && *a && a->use_count() == 1) {
    for (Value& m : **a) out.push_back(std::move(m));
    (*a)->clear();
  } else if (auto* o = std::get_if<std::shared_ptr<Object>>(&v_); o && *o && o->use_count() == 1) {
    for (auto& [key, m] : **o) out.push_back(std::move(m));
    (*o)->clear();
  }
}

Value Value::array(Array a) {
  Value v;
  v.v_ = std::make_shared<Array>(std::move(a));
  return v;
}

Value Value::object(Object o) {
  Value v;
  v.v_ = std::make_shared<Object>(std::move(o));
  return v;
}

// The variant's alternatives are in the order of Type.
Value::Type Value::type() const {
  return static_cast<Type>(v_.index());
}

// The typed accessors throw std::bad_variant_access when the value is of another type, so check
// the type before calling them.
bool Value::asBool() const {
  return std::get<bool>(v_);
}
const Number& Value::asNumber() const {
  return std::get<Number>(v_);
}
const std::string& Value::asString() const {
  return std::get<std::string>(v_);
}
const Array& Value::asArray() const {
  return *std::get<std::shared_ptr<Array>>(v_);
}
const Object& Value::asObject() const {
  return *std::get<std::shared_ptr<Object>>(v_);
}

// Copies of a Value share their array or object; a change through one copy
// first gives it its own (copy on write), so copies behave as values.
Array& Value::asArray() {
  auto& p = std::get<std::shared_ptr<Array>>(v_);
  // Copies one level; nested containers stay shared until they are changed themselves. Fetch the
  // reference again after copying a Value, since an older one would write into the container both
  // copies now share.
  if (p.use_count() > 1) p = std::make_shared<Array>(*p);
  return *p;
}

Object& Value::asObject() {
  auto& p = std::get<std::shared_ptr<Object>>(v_);
  if (p.use_count() > 1) p = std::make_shared<Object>(*p);
  return *p;
}

const Value* Value::find(std::string_view key) const {
  if (!isObject()) return nullptr;
  const Object& o = asObject();
  auto it = o.find(std::string(key));
  // The pointer leads into the object itself, so it must not be used after that member is removed
  // or the object destroyed.
  return it == o.end() ? nullptr : &it->second;
}

// Deep equality. Two numbers are equal when both are json.Numbers with the
// same text, or both float64 numbers with the same value.
bool Value::operator==(const Value& other) const {
  if (type() != other.type()) return false;
  switch (type()) {
    case Type::kNull:
      return true;
    case Type::kBool:
      return asBool() == other.asBool();
    case Type::kNumber: {
      const Number& a = asNumber();
      const Number& b = other.asNumber();
      // A text number never equals a float one, even for the same quantity, and as texts "1" and
      // "1.0" differ.
      if (a.isText != b.isText) return false;
      return a.isText ? a.text == b.text : a.value == b.value;
    }
    case Type::kString:
      return asString() == other.asString();
    case Type::kArray:
      return asArray() == other.asArray();
    case Type::kObject:
      return asObject() == other.asObject();
  }
  return false;
}

// ---------------------------------------------------------------- reading

Result<Value> parse(std::string_view text, ParseOptions options) {
  Result<Value> out;
  // Syntax and range errors travel in out; an error from runGuarded itself takes the place of
  // whatever out holds.
  if (Error err = runGuarded("json: reading", [&] {
        std::vector<uint32_t> arraySizes;
        std::string invalid = checkValid(text, limitsOf(options), &arraySizes);
        if (!invalid.empty()) {
          out = {Value(), Error::make(std::move(invalid))};
          return;
        }
        out = Builder(text, arraySizes, options.numbersAsText).build();
      })) {
    return err;
  }
  return out;
}

Result<Value> parseFirst(std::string_view text, ParseOptions options, size_t* consumed) {
  // Stays 0 unless a value is returned, so a caller that advances by it does not move after a
  // failure.
  if (consumed) *consumed = 0;
  Result<Value> out;
  if (Error err = runGuarded("json: reading", [&] {
        size_t end = 0;
        std::vector<uint32_t> arraySizes;
        std::string invalid = scanFirst(text, limitsOf(options), &arraySizes, &end);
        if (!invalid.empty()) {
          out = {Value(), Error::make(std::move(invalid))};
          return;
        }
        // Cut at the end of the first value, so a number is not read on into the text behind it.
        out = Builder(text.substr(0, end), arraySizes, options.numbersAsText).build();
        if (!out.err && consumed) *consumed = end;
      })) {
    return err;
  }
  return out;
}

bool valid(std::string_view text) {
  // Validity alone keeps nothing but the nesting: Go's own depth limit, and
  // no count of elements.
  bool ok = false;
  // The guarded call runs first and sets ok; a failure inside it also counts as not valid.
  return !runGuarded("json: checking", [&] {
    ok = checkValid(text, Limits{10000, std::numeric_limits<size_t>::max()}).empty();
  }) && ok;
}

int64_t intNumber(const Value* v, int64_t def) {
  if (v == nullptr) return def;
  if (v->isNumber()) {
    const Number& n = v->asNumber();
    if (!n.isText) {
      double d = n.value;
      // NaN would fail both comparisons below and reach the cast, whose result C++ leaves
      // undefined for it.
      if (std::isnan(d)) return def;
      // Clamp what int64 cannot hold (Go leaves this case undefined).
      if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
      // Together with the test above, this leaves just values whose whole part fits, so the cast
      // is defined; 2.9 gives 2 and -2.9 gives -2.
      if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);  // truncates toward zero
    }
    return parseInt64(n.text).value_or(def);
  }
  if (v->isString()) {
    return parseInt64(v->asString()).value_or(def);
  }
  return def;
}

// ---------------------------------------------------------------- records

std::string kindOf(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      return "null";
    case Value::Type::kBool:
      return "a boolean";
    case Value::Type::kNumber:
      return "a number";
    case Value::Type::kString:
      return "a string";
    case Value::Type::kArray:
      return "an array";
    case Value::Type::kObject:
      return "an object";
  }
  return "a value";
}

Error kindError(std::string_view document, std::string_view want, const Value& v) {
  return Error::make("json: " + std::string(document) + " must be " + std::string(want) + ", not " +
                     kindOf(v));
}

namespace {}  // namespace

RecordReader::RecordReader(const Value& object, std::string document)
    : obj_(object), document_(std::move(document)) {}

// Go matches a key exactly or, failing that, ignoring case; the document
// order that decides between several such keys in Go is not kept, so an
// exact match is preferred, then the first (in byte order) that folds.
const Value* RecordReader::member(std::string_view key) const {
  // Noted even when the member is absent, since refuseUnknown() takes this list as the set of
  // known names.
  if (std::find(asked_.begin(), asked_.end(), key) == asked_.end()) asked_.emplace_back(key);
  if (!obj_.isObject()) return nullptr;
  if (const Value* v = obj_.find(key)) return v;
  // The fallback walks the keys in order: asked for "id" with "ID" and "Id" present, it returns
  // "ID", as 'D' sorts before 'd'.
  for (const auto& [k, v] : obj_.asObject()) {
    if (equalFoldAscii(k, key)) return &v;
  }
  return nullptr;
}

namespace {

// "json: member "KEY" of DOCUMENT must be WANT, not FOUND".
Error fieldError(std::string_view found, std::string_view document, std::string_view key,
                 std::string_view want) {
  std::string m = "json: member ";
  m.append(quote(key)).append(" of ").append(document).append(" must be ").append(want);
  m.append(", not ").append(found);
  return Error::make(std::move(m));
}

}  // namespace

const Value* RecordReader::field(std::string_view key, Value::Type type, std::string_view want) {
  // After one error later fields are skipped, so the first problem is the one reported. Their
  // names then stay out of asked_, which does no harm because refuseUnknown() stops on an error
  // too.
  if (err_) return nullptr;
  const Value* v = member(key);
  // Null counts as absent: no error, and the caller's variable keeps the value it had, which
  // serves as its default.
  if (v == nullptr || v->isNull()) return nullptr;
  if (v->type() != type) {
    err_ = fieldError(kindOf(*v), document_, key, want);
    return nullptr;
  }
  return v;
}

void RecordReader::str(std::string_view key, std::string& out) {
  if (const Value* v = field(key, Value::Type::kString, "a string")) out = v->asString();
}

void RecordReader::boolean(std::string_view key, bool& out) {
  if (const Value* v = field(key, Value::Type::kBool, "a boolean")) out = v->asBool();
}

void RecordReader::integer(std::string_view key, int64_t& out) {
  const Value* v = field(key, Value::Type::kNumber, "an integer");
  if (v == nullptr) return;
  // Parsed from the text and not from the double, which would lose digits beyond 2^53.
  std::optional<int64_t> i = parseInt64(v->asNumber().text);
  if (!i) {
    err_ = fieldError("the number " + v->asNumber().text, document_, key, "an integer");
    return;
  }
  out = *i;
}

void RecordReader::integer(std::string_view key, int& out) {
  if (err_) return;
  // Starting from out makes an absent member hand back the same value, which fits an int and so
  // passes the range test.
  int64_t i = out;
  integer(key, i);
  if (err_) return;
  if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
    // Here member() cannot return null: i left the int range, so a number was found under this
    // key. A value such as 3000000000 ends up here.
    err_ = fieldError("the number " + member(key)->asNumber().text, document_, key,
                      "an integer of 32 bits");
    return;
  }
  out = static_cast<int>(i);
}

void RecordReader::bytes(std::string_view key, std::string& out) {
  const Value* v = field(key, Value::Type::kString, "Base64 text in a string");
  if (v == nullptr) return;
  auto [data, err] = base64Decode(v->asString());
  if (err) {
    err_ = err;
    return;
  }
  // Assigned last, so a failed decoding leaves the caller's bytes as they were.
  out = std::move(data);
}

void RecordReader::byteList(std::string_view key, std::vector<std::string>& out) {
  const Value* v = field(key, Value::Type::kArray, "an array of Base64 texts");
  if (v == nullptr) return;
  // Collected apart from out, which changes only when the whole list is good. Its size during the
  // loop is also the index of the current item, as the error texts use it.
  std::vector<std::string> list;
  list.reserve(v->asArray().size());
  for (const Value& item : v->asArray()) {
    std::string data;
    if (item.isString()) {
      auto [decoded, err] = base64Decode(item.asString());
      if (err) {
        err_ = wrap("json: element " + std::to_string(list.size()) + " of member " + quote(key) +
                        " of " + document_,
                    err);
        return;
      }
      data = std::move(decoded);
    } else if (!item.isNull()) {
      // A null item is no error; it becomes an empty string, so the items after it keep their
      // positions.
      err_ =
          Error::make("json: element " + std::to_string(list.size()) + " of member " + quote(key) +
                      " of " + document_ + " must be Base64 text in a string, not " + kindOf(item));
      return;
    }
    list.push_back(std::move(data));
  }
  out = std::move(list);
}

// Call this after all fields have been read, because a name not asked for by then counts as
// unknown.
void RecordReader::refuseUnknown() {
  if (err_ || !obj_.isObject()) return;
  for (const auto& [k, v] : obj_.asObject()) {
    bool known = std::any_of(asked_.begin(), asked_.end(), [&name = k](const std::string& key) {
      // Ignores case as member() does, so of two keys that differ in case alone both count as
      // known, though just one was read.
      return equalFoldAscii(name, key);
    });
    if (!known) {
      err_ = Error::make("json: unknown member " + quote(k) + " of " + document_);
      return;
    }
  }
}

Result<Value> parseRecord(std::string_view text, std::string_view document) {
  // Numbers stay text: Go decodes each into its field's type, so a number
  // beyond float64 is only an error where a field has to hold it.
  auto r = parse(text, ParseOptions{.numbersAsText = true, .maxElements = kMaxRecordElements});
  if (r.err) return r;
  // A null document reads as a record without members, so its fields keep their defaults.
  if (r.value.isNull()) return {Value::object(), Error()};
  if (!r.value.isObject()) {
    return kindError(document, "an object", r.value);
  }
  return r;
}

// ---------------------------------------------------------------- writing

// NaN and the infinities are never given by callers (Go refuses to encode
// them); they are written as null to keep the output valid JSON.
std::string formatFloat(double d) {
  if (!std::isfinite(d)) return "null";
  // The shortest round-trip digits, as "d.ddde+XX". (to_chars' own fixed
  // form is no use: for large integers it prints the exact digits where Go
  // prints the shortest ones padded with zeros.)
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  std::string s;
  if (!mant.empty() && mant[0] == '-') {
    s += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars accepts '-' but no '+', so a plus is stepped over. For 1500 the text "1.5e+03"
  // gives the digits "15" and exp 3.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);

  double a = std::fabs(d);
  // Zero is kept out of the 'e' form although it is below 1e-6. The lower bound itself prints as
  // 0.000001, and the upper one as 1e+21.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // 'e' form: exponent with at least two digits, then Go drops the
    // leading zero of a negative one (e-07 -> e-7).
    s += digits[0];
    if (digits.size() > 1) s.append(".").append(digits, 1, std::string::npos);
    s += exp < 0 ? "e-" : "e+";
    int ax = exp < 0 ? -exp : exp;
    if (ax < 10 && exp >= 0) s += '0';
    s += std::to_string(ax);
    return s;
  }
  // 'f' form with the shortest digits.
  if (exp < 0) {
    s += "0.";
    // For 0.05 the digits are "5" and exp is -2, so one zero goes between the point and the
    // digits.
    s.append(static_cast<size_t>(-exp - 1), '0');
    s += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    s += digits;
    // The digits end before the units place, so zeros fill it up: "15" with exp 3 gets 3 + 1 - 2 =
    // 2 zeros and becomes 1500.
    s.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // The point falls inside the digits: 12.5 has "125" with exp 1, so two digits go before it and
    // one after.
    s.append(digits, 0, static_cast<size_t>(exp) + 1);
    s += '.';
    s.append(digits, static_cast<size_t>(exp) + 1, std::string::npos);
  }
  return s;
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  // The loop header does not advance i; each branch does, by one byte or by the length of the
  // character.
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      i++;
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += hexDigitChar(b >> 4);
          out += hexDigitChar(b & 15);
          break;
        default:
          if (b < 0x20) {  // \b and \f too, as Go before 1.22
            out += "\\u00";
            out += hexDigitChar(b >> 4);
            out += hexDigitChar(b & 15);
          } else {
            out += static_cast<char>(b);
          }
      }
      continue;
    }
    size_t len;
    int32_t r = decodeRune(s, i, &len);
    if (r < 0) {
      out += "\\ufffd";  // one per invalid byte
      i++;
      continue;
    }
    // These two separators are legal in JSON strings, but older JavaScript takes them for line
    // ends, so they are written as escapes.
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

// Runs before each value and key. A value after a key needs no comma; otherwise first_.back()
// tells whether the innermost container is still empty. At top level first_ has no entry, so
// nothing is put between values there.
void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::beginObject() {
  separate();
  out_ += '{';
  // Pushed after separate(), so that the comma before the bracket is decided by the container
  // around it.
  first_.push_back(true);
  return *this;
}

Writer& Writer::endObject() {
  if (!first_.empty()) first_.pop_back();
  // Cleared so that a key left without its value does not suppress the next comma.
  afterKey_ = false;
  out_ += '}';
  return *this;
}

Writer& Writer::beginArray() {
  separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::endArray() {
  if (!first_.empty()) first_.pop_back();
  afterKey_ = false;
  out_ += ']';
  return *this;
}

Writer& Writer::key(std::string_view k) {
  separate();
  appendString(out_, k);
  out_ += ':';
  // Makes the separate() of the coming value return early, so no comma lands between the colon and
  // the value.
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  appendString(out_, s);
  return *this;
}

Writer& Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::integer(int64_t i) {
  separate();
  out_ += decimal(i);
  return *this;
}

Writer& Writer::number(double d) {
  separate();
  out_ += formatFloat(d);
  return *this;
}

Writer& Writer::bytes(std::string_view b) {
  separate();
  appendString(out_, base64Encode(b));
  return *this;
}

// The text goes in unchecked, so it must be exactly one valid JSON value; commas around it are
// handled as for other values.
Writer& Writer::raw(std::string_view json) {
  separate();
  out_.append(json);
  return *this;
}

Writer& Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      return null();
    case Value::Type::kBool:
      return boolean(v.asBool());
    case Value::Type::kNumber: {
      const Number& n = v.asNumber();
      // Text numbers are written digit for digit, so 1.0 stays 1.0 and an integer beyond 2^53
      // loses nothing. An empty text falls back to the double.
      if (n.isText && !n.text.empty()) return raw(n.text);
      return number(n.value);
    }
    case Value::Type::kString:
      return string(v.asString());
    case Value::Type::kArray:
    case Value::Type::kObject:
      break;
  }
  // first_ also counts containers the caller opened before this call. At the limit the container
  // is replaced by null, which keeps the output valid and bounds the recursion below; err_ keeps
  // the first such case.
  if (first_.size() >= kMaxDepth) {
    if (!err_) {
      err_ = Error::make("json: nesting deeper than " + std::to_string(kMaxDepth) +
                         " levels written as null");
    }
    return null();
  }
  if (v.isArray()) {
    beginArray();
    for (const Value& e : v.asArray()) value(e);
    return endArray();
  }
  beginObject();
  for (const auto& [k, e] : v.asObject()) key(k).value(e);
  return endObject();
}

std::string encode(const Value& v) {
  // A tree nested beyond kMaxDepth still gives valid JSON, with null where a container lies too
  // deep.
  Writer w;
  w.value(v);
  return w.take();
}

}  // namespace bv::json
