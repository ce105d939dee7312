// The JSON writer: compact text, members in the order given, floats in
// their shortest form.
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
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);

  double a = std::fabs(d);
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
    s.append(static_cast<size_t>(-exp - 1), '0');
    s += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    s += digits;
    s.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    s.append(digits, 0, static_cast<size_t>(exp) + 1);
    s += '.';
    s.append(digits, static_cast<size_t>(exp) + 1, std::string::npos);
  }
  return s;
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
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
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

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
  first_.push_back(true);
  return *this;
}

Writer& Writer::endObject() {
  if (!first_.empty()) first_.pop_back();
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
      if (n.isText && !n.text.empty()) return raw(n.text);
      return number(n.value);
    }
    case Value::Type::kString:
      return string(v.asString());
    case Value::Type::kArray:
    case Value::Type::kObject:
      break;
  }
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
  Writer w;
  w.value(v);
  return w.take();
}

}  // namespace bv::json
