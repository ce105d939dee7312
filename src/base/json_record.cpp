// Records read from JSON objects: members by name, with errors that name
// the document.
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

RecordReader::RecordReader(const Value& object, std::string document)
    : obj_(object), document_(std::move(document)) {}

// Go matches a key exactly or, failing that, ignoring case; the document
// order that decides between several such keys in Go is not kept, so an
// exact match is preferred, then the first (in byte order) that folds.
const Value* RecordReader::member(std::string_view key) const {
  if (std::find(asked_.begin(), asked_.end(), key) == asked_.end()) asked_.emplace_back(key);
  if (!obj_.isObject()) return nullptr;
  if (const Value* v = obj_.find(key)) return v;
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
  if (err_) return nullptr;
  const Value* v = member(key);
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
  std::optional<int64_t> i = parseInt64(v->asNumber().text);
  if (!i) {
    err_ = fieldError("the number " + v->asNumber().text, document_, key, "an integer");
    return;
  }
  out = *i;
}

void RecordReader::integer(std::string_view key, int& out) {
  if (err_) return;
  int64_t i = out;
  integer(key, i);
  if (err_) return;
  if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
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
  out = std::move(data);
}

void RecordReader::byteList(std::string_view key, std::vector<std::string>& out) {
  const Value* v = field(key, Value::Type::kArray, "an array of Base64 texts");
  if (v == nullptr) return;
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
      err_ =
          Error::make("json: element " + std::to_string(list.size()) + " of member " + quote(key) +
                      " of " + document_ + " must be Base64 text in a string, not " + kindOf(item));
      return;
    }
    list.push_back(std::move(data));
  }
  out = std::move(list);
}

void RecordReader::refuseUnknown() {
  if (err_ || !obj_.isObject()) return;
  for (const auto& [k, v] : obj_.asObject()) {
    bool known = std::any_of(asked_.begin(), asked_.end(), [&name = k](const std::string& key) {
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
  if (r.value().isNull()) return {Value::object(), Error()};
  if (!r.value().isObject()) {
    return kindError(document, "an object", r.value());
  }
  return r;
}

}  // namespace bv::json
