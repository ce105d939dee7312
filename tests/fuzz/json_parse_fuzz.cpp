// max_len: 2048
// JSON text from outside through every reading entry: parse, parseFirst,
// valid, parseRecord and RecordReader. Checks that they agree with each
// other, that accepted nesting stays within the limit and that deep nesting
// is an error, not a stack overflow.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "fuzz_support.h"

namespace {

using bv::json::Value;

// The nesting of v, walked without recursion.
size_t depthOf(const Value& v) {
  size_t deepest = 0;
  std::vector<std::pair<const Value*, size_t>> todo{{&v, 1}};
  while (!todo.empty()) {
    auto [at, depth] = todo.back();
    todo.pop_back();
    if (at->isArray()) {
      deepest = std::max(deepest, depth);
      for (const Value& e : at->asArray()) todo.push_back({&e, depth + 1});
    } else if (at->isObject()) {
      deepest = std::max(deepest, depth);
      for (const auto& m : at->asObject()) todo.push_back({&m.second, depth + 1});
    }
  }
  return deepest;
}

// Reads every member of a record as each kind of field: a member of another
// kind is an error, one of the right kind gives its value.
void readFields(const Value& record) {
  for (const auto& member : record.asObject()) {
    const std::string& key = member.first;
    const Value& v = member.second;
    {
      bv::json::RecordReader r(record, "the input");
      std::string s = "unset";
      r.str(key, s);
      // An exact match comes before those that only fold to the key.
      BV_FUZZ_CHECK(r.member(key) == &v);
      BV_FUZZ_CHECK(!r.error() == (v.isNull() || v.isString()));
      if (v.isString()) BV_FUZZ_CHECK(s == v.asString());
      if (v.isNull()) BV_FUZZ_CHECK(s == "unset");
    }
    {
      bv::json::RecordReader r(record, "the input");
      int64_t i = -7;
      r.integer(key, i);
      if (!r.error() && v.isNumber()) {
        BV_FUZZ_CHECK(bv::json::intNumber(&v, 0) == i);
      }
      int small = -7;
      bv::json::RecordReader r32(record, "the input");
      r32.integer(key, small);
      BV_FUZZ_CHECK(!r32.error() || r.error() || i != static_cast<int>(i));
      if (!r32.error() && !r.error()) BV_FUZZ_CHECK(static_cast<int64_t>(small) == i);
    }
    {
      bv::json::RecordReader r(record, "the input");
      std::string b;
      std::vector<std::string> list;
      bool flag = false;
      r.bytes(key, b);
      r.byteList(key, list);
      r.boolean(key, flag);
      r.refuseUnknown();
      // At most one kind fits, so a non-null member of a record is refused
      // by one of them.
      if (!v.isNull()) BV_FUZZ_CHECK(r.error());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = bvfuzz::bytesOf(data, size);
  bool isValid = bv::json::valid(text);
  for (bool asText : {false, true}) {
    bv::json::ParseOptions options;
    options.numbersAsText = asText;
    auto [v, err] = bv::json::parse(text, options);
    if (!err) {
      BV_FUZZ_CHECK(isValid);
      BV_FUZZ_CHECK(depthOf(v) <= bv::json::kMaxDepth);
    } else if (isValid) {
      // valid() has Go's own, higher depth limit and no element count, and
      // takes a number beyond float64 as Go's json.Valid does: it may accept
      // what parse refuses, but then only for one of those.
      std::string why = err.message();
      BV_FUZZ_CHECK(why.find("nesting deeper than") != std::string::npos ||
                    why.find("elements") != std::string::npos ||
                    (!asText && why.find("out of range") != std::string::npos));
    }
    size_t consumed = 12345;
    auto [first, firstErr] = bv::json::parseFirst(text, options, &consumed);
    BV_FUZZ_CHECK(firstErr ? consumed == 0 : consumed <= text.size());
    if (!err) {
      BV_FUZZ_CHECK(!firstErr && first == v);
    }
    if (!firstErr && err) {
      // What parseFirst took is one whole document on its own.
      auto [again, againErr] = bv::json::parse(text.substr(0, consumed), options);
      BV_FUZZ_CHECK(!againErr && again == first);
    }
  }

  auto [record, recordErr] = bv::json::parseRecord(text, "the input");
  if (!recordErr) {
    BV_FUZZ_CHECK(record.isObject());
    readFields(record);
  }
  return 0;
}
