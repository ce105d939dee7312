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

// "WHAT failed: REASON"; the reason is made inside, where a failure to make
// the text can still be turned into the out-of-memory error.
template <class Reason>
Error failed(std::string_view what, const Reason& reason) noexcept {
  try {
    return Error::make(std::string(what) + " failed: " + reason());
  } catch (...) {
    // Not even the text could be made: the error must still be a value.
    return kOutOfMemory;
  }
}

}  // namespace

Error runGuarded(std::string_view what, const std::function<void()>& fn) noexcept {
  try {
    fn();
    return Error();
  } catch (const std::bad_alloc&) {
    return failed(what, [] { return std::string("out of memory"); });
  } catch (const std::system_error& e) {
    return failed(what, [&] { return e.code().message(); });
  } catch (const std::exception& e) {
    return failed(what, [&] { return std::string(e.what()); });
  } catch (...) {
    return failed(what, [] { return std::string("an unknown failure"); });
  }
}

std::thread startThread(std::string what, std::function<void()> body) {
  return std::thread([what = std::move(what), body = std::move(body)] {
    if (Error err = runGuarded(what, body)) logLine(err.message());
  });
}

void finishThread(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

}  // namespace bv
