/*
 * Builds trees of errors and searches them. Each new error is a node of its own that copies share
 * and nothing alters; wrap, errorw and join compose the text and leave it to withCauses to attach
 * the causes. The searches go depth first through those causes and compare node identity or kind,
 * never text, so two errors with the same message stay distinct.
 */
#include "base/error.h"

#include <cstdio>
#include <cstdlib>

namespace bv {

namespace {
// The accessors return references, so an empty Error needs these lasting objects to refer to.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::make(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {}, nullptr}));
}

Error Error::withCauses(std::string message, std::vector<Error> causes) {
  std::vector<Error> kept;
  for (auto& c : causes) {
    // Empty errors are dropped, so a search through the causes meets real errors only.
    if (c) kept.push_back(std::move(c));
  }
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(kept), nullptr}));
}

Error Error::ofKind(const void* kind, std::string message, std::vector<Error> causes) {
  std::vector<Error> kept;
  for (auto& c : causes) {
    if (c) kept.push_back(std::move(c));
  }
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(kept), kind}));
}

const std::string& Error::message() const {
  return node_ ? node_->message : kEmpty;
}
const std::vector<Error>& Error::causes() const {
  return node_ ? node_->causes : kNoCauses;
}
const void* Error::kind() const {
  return node_ ? node_->kind : nullptr;
}

Error wrap(std::string_view prefix, const Error& cause) {
  std::string msg(prefix);
  msg += ": ";
  msg += cause.message();
  // The result is an error even when cause is empty: the text is then "prefix: " and there are no
  // causes.
  return Error::withCauses(std::move(msg), {cause});
}

Error errorw(std::string_view format, const Error& cause) {
  std::string msg;
  // Only the first %w is replaced; without one the text stays as it is, but the cause is still
  // wrapped.
  size_t pos = format.find("%w");
  if (pos == std::string_view::npos) {
    msg.assign(format);
  } else {
    msg.assign(format.substr(0, pos));
    msg += cause.message();
    msg += format.substr(pos + 2);
  }
  return Error::withCauses(std::move(msg), {cause});
}

Error join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  std::string msg;
  for (const auto& e : errs) {
    if (!e) continue;
    // Testing kept rather than the position avoids a leading line feed when the first errors are
    // empty.
    if (!kept.empty()) msg += '\n';
    msg += e.message();
    kept.push_back(e);
  }
  if (kept.empty()) return Error();
  return Error::withCauses(std::move(msg), std::move(kept));
}

bool is(const Error& err, const Error& target) {
  // An empty error matches only an empty target.
  if (!err || !target) return !err && !target;
  if (err == target) return true;
  for (const auto& c : err.causes()) {
    if (is(c, target)) return true;
  }
  return false;
}

Error asKind(const Error& err, const void* kind) {
  if (!err) return Error();
  // Errors without a tag have a null kind, so searching for null finds the first untagged one.
  if (err.kind() == kind) return err;
  for (const auto& c : err.causes()) {
    if (Error found = asKind(c, kind)) return found;
  }
  return Error();
}

const Error& errNotExist() {
  // One static object gives every caller the same node, which is() relies on to recognise it.
  static const Error e = Error::make("file does not exist");
  return e;
}

const Error& errExist() {
  static const Error e = Error::make("file exists");
  return e;
}

void failedValueRead(const Error& err) {
  std::string text = "a failed result was read as a value: " + err.message() + "\n";
  std::fputs(text.c_str(), stderr);
  std::abort();
}

}  // namespace bv
