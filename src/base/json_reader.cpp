// The JSON reader: validity and its error texts, the limits, and the values
// it builds.
#include "base/json.h"

#include "base/json_number.h"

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

// A byte-at-a-time state machine: step_ points to the member that judges the next byte, and parse_
// is the stack of open containers. It builds no values and keeps its nesting in parse_ instead of
// the call stack. After a failure step_ is stateError, so further bytes give kError and err_ keeps
// the first message. One Scanner serves one text, since nothing resets it.
class Scanner {
 public:
  // With arraySizes null the text is only checked; with a vector, which must outlive the Scanner,
  // one count per array is appended to it.
  explicit Scanner(Limits limits, std::vector<uint32_t>* arraySizes = nullptr)
      : limits_(limits), arraySizes_(arraySizes) {}

  // What a byte meant to the scanner. checkValid looks only at kError; scanFirst also needs kEnd,
  // kEndObject and kEndArray to find where the first value stops.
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
  // Lets scanFirst ask, right after a '}' or ']', whether the top-level value is complete, without
  // feeding another byte of the text.
  int endValue(unsigned char c) { return stateEndValue(c); }

  // Tells whether the bytes so far form a whole value. failed_ is tested before endTop_ because a
  // stray byte after a complete value sets both, as in "1 x".
  int eof() {
    if (failed_) return kError;
    if (endTop_) return kEnd;
    // A number has no closing byte of its own, so a space is fed to end it: "12" is complete only
    // here. For "[1" the space is merely skipped, endTop_ stays false and the text counts as cut
    // short.
    step(' ');
    if (endTop_) return kEnd;
    if (!failed_) {
      failed_ = true;
      err_ = "unexpected end of JSON input";
    }
    return kError;
  }

  const std::string& err() const { return err_; }

 private:
  using StepFn = int (Scanner::*)(unsigned char);
  // What the innermost open container waits for: a name and its colon, the value of a member, or
  // an array element. stateEndValue chooses the permitted separators by it.
  enum ParseState : unsigned char { kParseObjectKey, kParseObjectValue, kParseArrayValue };

  static bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  // The byte in single quotes for an error text. It is taken as a code point, not as part of a
  // UTF-8 sequence, so byte 0xE9 is treated as U+00E9. Both quote characters are handled apart
  // because quote() works for double-quoted text; for the rest its outer quotes are cut off and
  // replaced.
  static std::string quoteChar(unsigned char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    std::string rune;
    appendRune(rune, c);
    std::string q = quote(rune);
    return "'" + q.substr(1, q.size() - 2) + "'";
  }

  int error(unsigned char c, std::string_view context) {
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
    // The count is raised before the comparison, so with a limit of N the element N + 1 is the
    // first to fail. {"a":[1,2]} counts five: the object, the name, the array and two numbers.
    if (++elements_ > limits_.maxElements) {
      return limitError("json: more than " + std::to_string(limits_.maxElements) +
                        " elements (values and member names)");
    }
    // Only direct elements of the innermost array are counted: inside an object parse_.back() is
    // an object state, so names and member values add nothing to an array further out.
    if (arraySizes_ && !parse_.empty() && parse_.back() == kParseArrayValue) {
      (*arraySizes_)[openArrays_.back()]++;
    }
    return success;
  }

  // Opens a container. With maxDepth 512 the 512th level is accepted and the 513th refused.
  int push(ParseState ps, int success) {
    if (parse_.size() >= limits_.maxDepth) {
      return limitError("json: nesting deeper than " + std::to_string(limits_.maxDepth) +
                        " levels");
    }
    // Must run before parse_ grows, so that the new container is counted as an element of its
    // parent and not of itself.
    if (int r = element(success); r == kError) return r;
    parse_.push_back(ps);
    if (arraySizes_ && ps == kParseArrayValue) {
      // The index is remembered because inner arrays append their own counts before this one is
      // finished. [[1,2],[]] ends with the counts 2, 2, 0, in the order of the opening brackets,
      // which is the order in which Builder uses them.
      openArrays_.push_back(arraySizes_->size());
      arraySizes_->push_back(0);
    }
    return success;
  }

  // Closes the innermost container. parse_.back() is examined before it is removed, since it tells
  // whether openArrays_ has an entry to drop as well. When the stack becomes empty the top-level
  // value is complete.
  void pop() {
    if (arraySizes_ && parse_.back() == kParseArrayValue) openArrays_.pop_back();
    parse_.pop_back();
    if (parse_.empty()) {
      step_ = &Scanner::stateEndTop;
      endTop_ = true;
    } else {
      step_ = &Scanner::stateEndValue;
    }
  }

  // Used only right after '[', where ']' may follow at once. After a comma stateBeginValue takes
  // over, so "[1,]" is an error.
  int stateBeginValueOrEmpty(unsigned char c) {
    if (isSpace(c)) return kSkipSpace;
    if (c == ']') return stateEndValue(c);
    return stateBeginValue(c);
  }

  int stateBeginValue(unsigned char c) {
    if (isSpace(c)) return kSkipSpace;
    switch (c) {
      case '{':
        // step_ is set before push() or element() is called, here and in the other cases: when a
        // limit is exceeded they set stateError, which a later assignment would undo.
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
      // An empty object closes while a name is still expected. stateEndValue accepts '}' only in
      // the value state, so the state is changed first.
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

  // Handles the byte after a complete value or member name. Strings and words reach it through
  // step_; the number states call it directly with the first byte that does not belong to the
  // number, so that byte is judged here and not lost.
  int stateEndValue(unsigned char c) {
    // No container is open, so a scalar at top level has just ended; containers at top level are
    // finished by pop() instead.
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

  // The complaint about a stray byte is stored but kEnd is returned. scanFirst therefore stops
  // successfully at that byte, while checkValid gets the stored error from the next step or from
  // eof().
  int stateEndTop(unsigned char c) {
    // Like Go: complain about a non-space byte, but report the end first.
    if (!isSpace(c)) error(c, "after top-level value");
    return kEnd;
  }

  // Bytes from 0x80 up pass unchecked, so invalid UTF-8 does not make a text invalid; Builder
  // replaces it. Control characters below 0x20 must be escaped.
  int stateInString(unsigned char c) {
    if (c == '"') {
      step_ = &Scanner::stateEndValue;
      return kContinue;
    }
    if (c == '\\') {
      step_ = &Scanner::stateInStringEsc;
      return kContinue;
    }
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

  // Checks just for four hexadecimal digits. Whether surrogates form a pair is left to
  // Builder::escape.
  int stateInStringEscU(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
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

  // The integer part after a first digit 1 to 9: more digits may follow, and everything else is
  // treated as after a single zero.
  int state1(unsigned char c) {
    if (isDigit(static_cast<char>(c))) return kContinue;
    return state0(c);
  }

  // After a leading zero no digit may follow: in "01" the '1' goes to stateEndValue and is refused
  // as a byte after the top-level value.
  int state0(unsigned char c) {
    if (c == '.') {
      step_ = &Scanner::stateDot;
      return kContinue;
    }
    if (c == 'e' || c == 'E') {
      step_ = &Scanner::stateE;
      return kContinue;
    }
    return stateEndValue(c);
  }

  int stateDot(unsigned char c) {
    if (isDigit(static_cast<char>(c))) {
      step_ = &Scanner::stateDot0;
      return kContinue;
    }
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

  // The sign is optional but a digit is not: without a sign the byte goes straight to stateESign,
  // which demands one, so "1e" and "1e+" are incomplete.
  int stateE(unsigned char c) {
    if (c == '+' || c == '-') {
      step_ = &Scanner::stateESign;
      return kContinue;
    }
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
  // Runs on the second letter, as stateBeginValue has consumed the first, hence position 1. step_
  // is set before literal() is called, because literal() may replace it with stateError.
  int literalStart(unsigned char c, const char* word, StepFn next) {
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
  std::vector<ParseState> parse_;
  // Set once the top-level value is complete; it stays set even if a stray byte follows.
  bool endTop_ = false;
  bool failed_ = false;
  std::string err_;
  int escU_ = 0;
  size_t literalPos_ = 0;
};

// Go's checkValid: the syntax error of text as one JSON value, "" when valid.
std::string checkValid(std::string_view text, Limits limits,
                       std::vector<uint32_t>* arraySizes = nullptr) {
  // The loop looks only for kError, because kEnd may come at white space after the value with more
  // bytes still to check.
  Scanner s(limits, arraySizes);
  for (char c : text) {
    if (s.step(static_cast<unsigned char>(c)) == Scanner::kError) return s.err();
  }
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
      // A scalar is known to be over only at the byte after it, which is not part of it: for "1 2"
      // the end is 1.
      case Scanner::kEnd:
        *end = i;
        return {};
      case Scanner::kEndObject:
      case Scanner::kEndArray:
        // A container ends with its own bracket, so its end lies one past i. For an inner bracket
        // the extra space changes nothing: pop() has already chosen stateEndValue, which skips it.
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
  // The text ran out without an end. A scalar that reaches the last byte is completed by this
  // space; otherwise the text holds either an unfinished value or nothing but white space, and the
  // loop below tells these apart.
  if (s.step(' ') == Scanner::kEnd) {
    *end = text.size();
    return {};
  }
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return "unexpected EOF";
  }
  return "EOF";
}

// ------------------------------------------------------------ building

// The code unit of a \uXXXX escape starting at text[i] (the backslash), or
// -1 when there is none.
int32_t escapeUnit(std::string_view text, size_t i) {
  // The length is checked first, so the function may be called at the very end of text, as
  // escape() does when it looks for a second surrogate.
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
  // Keeps a view of text and a reference to arraySizes, so both must outlive the Builder. The
  // sizes must come from a scan of the same text, and since that scan proved the syntax, the
  // members below read t_[i_] without testing for the end.
  Builder(std::string_view text, const std::vector<uint32_t>& arraySizes, bool numbersAsText)
      : t_(text), arraySizes_(arraySizes), numbersAsText_(numbersAsText) {}

  // Keeps unfinished containers on the explicit stack `open`. For {"a":[1,2]} the object waits
  // with key "a", the array collects 1 and 2, and at ']' the array becomes v and is stored in the
  // object, which at '}' becomes v and is returned.
  Result<Value> build() {
    struct Open {
      Value container;
      std::string key;  // the member being read, in an object
    };
    std::vector<Open> open;
    for (;;) {
      Value v;
      space();
      char c = t_[i_];
      if (c == '{' || c == '[') {
        i_++;
        Value container = c == '{' ? Value::object() : Value::array();
        if (c == '[') container.asArray().reserve(arraySizes_[nextArray_++]);
        space();
        // Either closing bracket may be tested for, because the scanner has already matched the
        // pairs. An empty container skips the stack and is stored like a scalar.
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
        Open& top = open.back();
        if (top.container.isArray()) {
          top.container.asArray().push_back(std::move(v));
        } else {
          // The last of duplicate keys wins, as in Go's map decoding.
          top.container.asObject().insert_or_assign(std::move(top.key), std::move(v));
        }
        space();
        // Consumes the separator or the closing bracket. After a comma in an object the next name
        // is read at once, which also refills top.key after it was moved from.
        if (t_[i_++] == ',') {
          if (top.container.isObject()) top.key = memberName();
          break;
        }
        // The finished container becomes the value for the next one out. It must be moved before
        // pop_back(), which destroys what top refers to.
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
      // v is left as it is, since a default Value is already null.
      i_ += 4;
    } else {
      size_t j = i_;
      while (j < t_.size() && (isDigit(t_[j]) || std::strchr(".eE+-", t_[j]) != nullptr)) j++;
      std::string_view tok = t_.substr(i_, j - i_);
      i_ = j;
      bool overflow = false;
      double d = parseFloatText(tok, &overflow);
      // In float mode "1e999" is an error; with numbers as text it is accepted, because its digits
      // are kept although the float64 value is an infinity.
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
        // Only one byte is skipped after a failed decoding, so each undecodable byte gives its own
        // U+FFFD and reading resumes at the next byte.
        if (decodeRune(t_, i_, &len) < 0) {
          out += "\xEF\xBF\xBD";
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
      // Looks ahead for the second half without consuming it. If it is no low surrogate, i_ stays
      // put and the following text is decoded on its own after the U+FFFD.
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

// ---------------------------------------------------------------- reading

Result<Value> parse(std::string_view text, ParseOptions options) {
  // Two passes over the text: the scan checks syntax and limits and fills arraySizes, then Builder
  // uses them. Syntax and range errors come back in out; an error from runGuarded itself is
  // returned in its place.
  Result<Value> out;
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
  // Cleared first, so a failed call reports 0 bytes; the real count is stored only after the value
  // has been built.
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
        // Builder sees only the first value, so what follows it can be malformed. White space
        // before the value is included in end, white space after it is not.
        out = Builder(text.substr(0, end), arraySizes, options.numbersAsText).build();
        if (!out.err && consumed) *consumed = end;
      })) {
    return err;
  }
  return out;
}

// Can be true for a text that parse() refuses under its default options, such as one nested 600
// deep or the number 1e999, since no value is built here.
bool valid(std::string_view text) {
  // Validity alone keeps nothing but the nesting: Go's own depth limit, and
  // no count of elements.
  bool ok = false;
  // ok is read after the guarded call has returned, and stays false unless the check ran to its
  // end and found no error.
  return !runGuarded("json: checking", [&] {
    ok = checkValid(text, Limits{10000, std::numeric_limits<size_t>::max()}).empty();
  }) && ok;
}

}  // namespace bv::json
