/*
 * Turns request bodies and queries into values for the handlers. JSON goes from readSmallBody
 * through readJSON to readJSONRecord or stringBody, which differ in how they take null, and a read
 * or parse error is passed up unchanged. Forms take two ways: readFormValues merges body and query
 * into one list per key, while UploadForm keeps them apart and chooses at lookup.
 */
#include "api/request.h"
#include "api/multipart.h"
#include "base/scope_exit.h"
#include "base/strings.h"

#include <algorithm>

namespace bv {

Result<std::string> readSmallBody(http::Request& r, size_t limit) {
  // Set up before the first return, so read errors and oversized bodies close the body too. The
  // null test is needed because a request without a body also runs it.
  ScopeExit closer([body = r.body.get()] {
    if (body) body->close();
  });
  std::string out;
  if (!r.body) return {out, Error()};
  char buf[16384];
  // One byte more than the limit tells a body that is too large.
  while (out.size() <= limit) {
    // With a limit of 16384 the first read asks for 16384 bytes and, if they all come, the next
    // for 1. That extra byte makes out 16385 long, which ends the loop and fails the check below;
    // a body of exactly 16384 passes.
    size_t want = std::min(sizeof buf, limit + 1 - out.size());
    auto [n, err] = r.body->read(buf, want);
    if (err) return err;
    if (n == 0) break;
    out.append(buf, n);
  }
  if (out.size() > limit) return Error::make("request body too large");
  return {std::move(out), Error()};
}

Result<json::Value> readJSON(http::Request& r, size_t limit) {
  auto [body, err] = readSmallBody(r, limit);
  if (err) return err;
  return json::parseFirst(body, json::ParseOptions{true});
}

Result<json::Value> readJSONRecord(http::Request& r, size_t limit) {
  auto [v, err] = readJSON(r, limit);
  if (err) return err;
  if (v.isNull()) return {json::Value::object(), Error()};
  if (!v.isObject()) {
    return json::kindError("the request", "an object", v);
  }
  return {std::move(v), Error()};
}

Result<json::Object> stringBody(http::Request& r, size_t limit) {
  auto [v, err] = readJSON(r, limit);
  if (err) return err;
  if (v.isNull()) return Error::make("JSON object required");
  if (!v.isObject()) {
    return json::kindError("the request", "an object", v);
  }
  return {v.asObject(), Error()};
}

Result<http::Query> readFormValues(http::Request& r, size_t limit) {
  http::Query values;
  std::string contentType = r.header.get("Content-Type");
  if (!contentType.empty()) {
    auto [mt, mtErr] = multipart::parseMediaType(contentType);
    if (mtErr) return mtErr;
    if (mt.type == "application/x-www-form-urlencoded") {
      auto [body, readErr] = readSmallBody(r, limit);
      if (readErr) return readErr;
      auto [fromBody, parseErr] = http::parseQueryStrict(body);
      if (parseErr) return parseErr;
      values = std::move(fromBody);
    }
  }
  auto [fromQuery, queryErr] = http::parseQueryStrict(r.rawQuery);
  if (queryErr) return queryErr;
  // Appending keeps the order: a body with a=1 and a query with a=2 give a the list 1, 2.
  for (auto& [key, list] : fromQuery) {
    auto& into = values[key];
    into.insert(into.end(), list.begin(), list.end());
  }
  return {std::move(values), Error()};
}

std::string UploadForm::value(std::string_view name) const {
  // A name whose list in the query is empty counts as absent and falls through to the form.
  if (auto it = query.find(std::string(name)); it != query.end() && !it->second.empty()) {
    return it->second.front();
  }
  const std::string* v = form.value(name);
  return v ? *v : "";
}

int64_t UploadForm::integer(std::string_view name, int64_t def) const {
  return parseInt64(trimSpace(value(name))).value_or(def);
}

const multipart::FilePart* UploadForm::file(std::string_view name) const {
  return form.file(name);
}

Result<UploadForm> readUploadForm(http::Request& r, size_t maxBody) {
  auto [form, err] = multipart::readForm(r.body.get(), r.header.get("Content-Type"), maxBody);
  if (err) return err;
  return {UploadForm{std::move(form), r.query()}, Error()};
}

int64_t intQuery(const http::Request& r, std::string_view key, int64_t def) {
  return parseInt64(r.queryValue(key)).value_or(def);
}

}  // namespace bv
