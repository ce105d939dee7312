// Interrupt and terminate requests from the operating system (SIGINT and
// SIGTERM; console control events on Windows).
#pragma once

#include <functional>

namespace bv {

// From now on an interrupt or terminate request calls onSignal, once, on a
// thread of its own; further requests are absorbed until the registration is
// released. The returned operation releases the registration: it stops the
// thread (waiting for a running onSignal, unless called from it) and puts
// back the previous handling once no registration remains. Calling it again
// does nothing.
std::function<void()> notifySignals(std::function<void()> onSignal);

}  // namespace bv
