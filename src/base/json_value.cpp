// JSON values, and the number texts they keep.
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

// ---------------------------------------------------------------- number texts

std::string decimal(int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  return std::string(buf, r.ptr);
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

namespace {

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
      if (exp < 1000000000) exp = exp * 10 + (t[i] - '0');
    }
    if (neg) exp = -exp;
  }
  size_t k = intPart.find_first_not_of('0');
  if (k != std::string_view::npos) return static_cast<int64_t>(intPart.size() - k - 1) + exp;
  k = fracPart.find_first_not_of('0');
  if (k != std::string_view::npos) return -static_cast<int64_t>(k + 1) + exp;
  return std::numeric_limits<int32_t>::min();
}

}  // namespace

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
  if (decimalMagnitude(t) >= 0) {
    *overflow = true;
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  return neg ? -0.0 : 0.0;
}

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
  v.v_ = Number{decimal(i), static_cast<double>(i), false};
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.v_ = std::move(s);
  return v;
}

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

int64_t intNumber(const Value* v, int64_t def) {
  if (v == nullptr) return def;
  if (v->isNumber()) {
    const Number& n = v->asNumber();
    if (!n.isText) {
      double d = n.value;
      if (std::isnan(d)) return def;
      // Clamp what int64 cannot hold (Go leaves this case undefined).
      if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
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

}  // namespace bv::json
