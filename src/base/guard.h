// The catch boundary. Our code throws nothing, but a library still may (an
// allocation that fails, a conversion it refuses): at the top of every thread
// and around every request, what escapes becomes an error value, so the
// agent logs it, answers or records it, and goes on.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace bv {

// Runs fn. Anything it throws comes back as the error "WHAT failed: REASON",
// the reason in plain words ("out of memory", the library's own text).
Error runGuarded(std::string_view what, const std::function<void()>& fn) noexcept;

// A thread that runs body inside runGuarded and logs what escaped it: the
// thread ends, the process does not.
std::thread startThread(std::string what, std::function<void()> body);

// Waits for t to end; when t is the calling thread (a callback of t that
// releases what t serves), lets it go instead, to end on its own.
void finishThread(std::thread& t);

}  // namespace bv
