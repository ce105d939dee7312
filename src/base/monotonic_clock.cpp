#include "base/monotonic_clock.h"

#include <chrono>
#include <optional>
#include <thread>

#include "base/guard.h"
#include "base/log.h"
#include "base/timer_queue.h"

namespace bv {

namespace {

using Steady = std::chrono::steady_clock;

// The same count in both forms: a TimePoint of this clock holds the steady
// clock's time since its own start.
TimePoint fromSteady(Steady::time_point t) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(t.time_since_epoch()));
}
Steady::time_point toSteady(TimePoint t) {
  return Steady::time_point(std::chrono::duration_cast<Steady::duration>(t.time_since_epoch()));
}

class MonotonicClock : public Clock {
 public:
  TimePoint now() override { return fromSteady(Steady::now()); }

  bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint deadline,
                 const std::function<bool()>& pred) override {
    return cv.wait_until(lk, toSteady(deadline), pred);
  }

  uint64_t after(TimePoint deadline, std::function<void()> fn) override {
    std::call_once(started_,
                   [this] { startThread("monotonic clock", [this] { serve(); }).detach(); });
    return timers_.add(deadline, std::move(fn));
  }

  bool cancelTimer(uint64_t id) override { return timers_.cancel(id); }

 private:
  // The timer thread, for the rest of the process. A failure around the
  // timers (each timer runs in its own boundary) is logged and the thread
  // goes on after a pause, so that one that repeats cannot spin.
  void serve() {
    for (;;) {
      if (Error err = runGuarded("monotonic clock timers", [this] { fireAndSleep(); })) {
        logLine(err.message());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }

  // Fires what is due, then sleeps until the earliest deadline or a change
  // of the queue.
  void fireAndSleep() {
    timers_.fireDue(now());
    std::unique_lock<std::mutex> lk(timers_.mu_);
    std::optional<TimePoint> next = timers_.nextLocked();
    if (!next) {
      timers_.changed_.wait(lk);
    } else if (*next > now()) {
      timers_.changed_.wait_until(lk, toSteady(*next));
    }
  }

  std::once_flag started_;
  TimerQueue timers_;
};

}  // namespace

Clock& monotonicClock() {
  // Never destroyed: its timer thread may run until the process ends.
  static MonotonicClock* clock = new MonotonicClock();
  return *clock;
}

}  // namespace bv
