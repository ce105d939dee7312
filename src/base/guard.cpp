#include "base/guard.h"

#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include "base/log.h"

namespace bv {

namespace {

// Made at start-up: when memory has run out, there is none left to make it.
const Error kOutOfMemory = Error::make("out of memory");

std::string reasonOf(std::exception_ptr ep) {
  try {
    std::rethrow_exception(std::move(ep));
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::system_error& e) {
    return e.code().message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown failure";
  }
}

}  // namespace

Error runGuarded(std::string_view what, const std::function<void()>& fn) noexcept {
  try {
    fn();
    return Error();
  } catch (...) {
    std::exception_ptr ep = std::current_exception();
    try {
      return Error::make(std::string(what) + " failed: " + reasonOf(ep));
    } catch (...) {
      // Not even the text could be made: the error must still be a value.
      return kOutOfMemory;
    }
  }
}

std::thread startThread(std::string what, std::function<void()> body) {
  return std::thread([what = std::move(what), body = std::move(body)] {
    if (Error err = runGuarded(what, body)) logLine(err.message());
  });
}

}  // namespace bv
