// Error values. An Error is empty (no error) or a shared, immutable node with
// a message and the errors it wraps. Wrapping keeps the cause recognisable by
// identity: is(err, sentinel) walks every wrapped cause at any depth.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <tuple>
#include <type_traits>
#include <vector>

namespace bv {

class Error {
 public:
  Error() = default;

  // A new error with its own identity (like errors.New).
  static Error make(std::string message);
  // An error whose text is `message` and which wraps `causes` (like
  // fmt.Errorf with %w: the caller has already put the causes' texts into the
  // message where they belong).
  static Error withCauses(std::string message, std::vector<Error> causes);
  // An error that carries a kind tag, so that asKind() can find it through
  // any wrapping (an error "type" in Go's sense).
  static Error ofKind(const void* kind, std::string message, std::vector<Error> causes = {});

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  const std::string& message() const;
  const std::vector<Error>& causes() const;
  const void* kind() const;

  // Identity comparison: two Errors are the same error when they share the node.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    const void* kind = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// "prefix: cause" wrapping the cause (fmt.Errorf("prefix: %w", cause)).
Error wrap(std::string_view prefix, const Error& cause);
// A message in which "%w" stands for the cause's text, wrapping the cause.
Error errorw(std::string_view format, const Error& cause);
// Joins the non-empty errors, one message per line; empty when all are empty.
Error join(const std::vector<Error>& errs);
// True when err is target or wraps it at any depth.
bool is(const Error& err, const Error& target);
// The first error in the tree (err itself first, depth first) of the given kind.
Error asKind(const Error& err, const void* kind);

// Ends the process: a failed Result was read as a value.
[[noreturn]] void failedValueRead(const Error& err);

// A value or an error, for Go-style returns: auto [v, err] = f(). An error
// converts to the Result of any type, so a failure propagates with
// `if (err) return err;` whatever the caller returns.
//
// A Result holds a value only when it holds no error: a value given together
// with an error is dropped. value() (and * and ->) may be read only
// when err is empty; reading the value of a failed Result is a programming
// fault and ends the process with its error's text. The binding
// `auto [v, err] = f()` gives T's default value beside an error, so a caller
// reads v only after it has looked at err.
template <class T>
class Result {
 public:
  Error err;

  Result() = default;
  Result(T v)  // NOLINT(google-explicit-constructor): a value returns as is
      : value_(std::move(v)) {}
  Result(Error e) : err(std::move(e)) {}  // NOLINT(google-explicit-constructor): so does an error
  Result(T v, Error e) : err(std::move(e)) {
    if (!err) value_ = std::move(v);
  }

  bool ok() const { return !err; }
  T& value() & { return checked(); }
  const T& value() const& { return checked(); }
  T value() && { return std::move(checked()); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }
  // The value, or def when the Result holds an error.
  T valueOr(T def) const& { return ok() ? value_ : std::move(def); }

  // The structured binding's parts: the value (T's default beside an error)
  // and the error.
  template <std::size_t I>
  decltype(auto) get() & {
    if constexpr (I == 0) {
      return (value_);
    } else {
      return (err);
    }
  }
  template <std::size_t I>
  decltype(auto) get() const& {
    if constexpr (I == 0) {
      return (value_);
    } else {
      return (err);
    }
  }
  template <std::size_t I>
  decltype(auto) get() && {
    if constexpr (I == 0) {
      return T(std::move(value_));
    } else {
      return Error(std::move(err));
    }
  }

 private:
  T& checked() {
    if (err) failedValueRead(err);
    return value_;
  }
  const T& checked() const {
    if (err) failedValueRead(err);
    return value_;
  }
  // T's default while the Result holds an error: never handed out as a
  // value, only to the binding beside the error.
  T value_{};
};

// The platform's "file does not exist" error: file operations wrap it when
// the path is missing.
const Error& errNotExist();
// The "file exists" error: an operation that must not replace a file wraps it
// when the name is taken.
const Error& errExist();

}  // namespace bv

// The tuple protocol that lets `auto [v, err] = f()` bind a Result.
template <class T>
struct std::tuple_size<bv::Result<T>> : std::integral_constant<std::size_t, 2> {};
template <class T>
struct std::tuple_element<0, bv::Result<T>> {
  using type = T;
};
template <class T>
struct std::tuple_element<1, bv::Result<T>> {
  using type = bv::Error;
};
