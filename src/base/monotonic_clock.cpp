#include "base/monotonic_clock.h"

#include <chrono>

#include "base/guard.h"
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
    std::call_once(started_, [this] {
      startThread("monotonic clock", [this] {
        timers_.serve([this] { return now(); }, [] { return false; });
      }).detach();
    });
    return timers_.add(deadline, std::move(fn));
  }

  bool cancelTimer(uint64_t id) override { return timers_.cancel(id); }

 private:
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
