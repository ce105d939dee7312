// Cancellation in the manner of Go's context, an injectable clock, and waits
// that end at the first of their event, their timer and cancellation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"

namespace bv {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

// Milliseconds since 1970-01-01 UTC.
inline int64_t unixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Time for everything that waits or reads the time of day. Tests hand in a
// clock of their own so that nothing sleeps for real.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  // Blocks on cv (lk held; lk's mutex guards pred's state) until pred() holds
  // or the deadline has passed. Returns pred().
  virtual bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                         TimePoint deadline, const std::function<bool()>& pred) = 0;
  // Runs fn once on a clock thread when the deadline is reached. Returns an
  // id for cancelTimer.
  virtual uint64_t after(TimePoint deadline, std::function<void()> fn) = 0;
  // Stops a timer; returns false when it already fired (or is firing, in
  // which case the call waits until fn has returned, unless called from fn).
  virtual bool cancelTimer(uint64_t id) = 0;
};

// The clock of the agent: the time of day from the system, waits and timers
// on the monotonic clock.
Clock& systemClock();
// The same clock with the time of day read from wallNow (a test sets the wall
// clock back or forward with it); its timer thread ends with it.
std::unique_ptr<Clock> newSystemClock(std::function<TimePoint()> wallNow);

const Error& errCanceled();          // "context canceled"
const Error& errDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  // The background context: never done.
  Context();

  bool done() const;
  // Empty until done; then errCanceled() or errDeadlineExceeded() (or the
  // error the parent ended with).
  Error err() const;
  // Runs fn once when the context is done (at once, on this thread, if it
  // already is). Returns an id for removeOnDone.
  uint64_t onDone(std::function<void()> fn) const;
  // Forgets a callback. If the callback is running on another thread, waits
  // until it has returned, so the caller may then free what it uses.
  void removeOnDone(uint64_t id) const;

  struct State;

 private:
  friend std::pair<Context, std::function<void()>> withCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> withDeadline(const Context& parent,
                                                                TimePoint deadline, Clock& clock);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> withCancel(const Context& parent);
std::pair<Context, CancelFunc> withDeadline(const Context& parent, TimePoint deadline,
                                            Clock& clock = systemClock());
std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration d,
                                           Clock& clock = systemClock());

enum class WaitResult { kEvent, kTimeout, kCancelled };

// The core wait: blocks on cv (lk held) until pred() holds (kEvent), the
// deadline passes (kTimeout; none means no timer) or ctx is done
// (kCancelled). Cancellation wins over an event that is there as well, so a
// loop that waits again after each event ends promptly once cancelled, however
// many events keep arriving.
WaitResult waitFor(const Context& ctx, std::unique_lock<std::mutex>& lk,
                   std::condition_variable& cv, std::optional<TimePoint> deadline,
                   const std::function<bool()>& pred, Clock& clock = systemClock());

// Sleeps for d; returns ctx.err() when the context ends first.
Error sleepFor(const Context& ctx, Duration d, Clock& clock = systemClock());

// A flag that can be waited for together with a timer and cancellation.
class Event {
 public:
  void set();
  void reset();
  bool isSet();
  WaitResult wait(const Context& ctx, std::optional<Duration> timeout = std::nullopt,
                  Clock& clock = systemClock());

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Waits for a set of threads, like Go's sync.WaitGroup.
class WaitGroup {
 public:
  void add(int n);
  void done();
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace bv
