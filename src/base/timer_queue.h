// The timers of one clock: a queue ordered by deadline, fired one at a time
// by whoever drives the clock (the system clock's timer thread, or a test's
// fake clock). cancel waits for a timer that is firing on another thread.
// Each timer function runs inside the catch boundary: one that throws is
// logged, and the timers after it fire as usual. The queue is ordered on the
// time line of its driver: the system clock keeps its timers on the
// monotonic clock, a fake clock on its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/guard.h"
#include "base/log.h"

namespace bv {

template <class Time>
class TimerQueueOf {
 public:
  uint64_t add(Time deadline, std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mu_);
    uint64_t id = next_++;
    queue_.emplace(deadline, id);
    fns_.emplace(id, std::move(fn));
    changed_.notify_all();
    return id;
  }

  bool cancel(uint64_t id) {
    std::unique_lock<std::mutex> lk(mu_);
    auto it = fns_.find(id);
    if (it != fns_.end()) {
      fns_.erase(it);
      for (auto q = queue_.begin(); q != queue_.end(); ++q) {
        if (q->second == id) {
          queue_.erase(q);
          break;
        }
      }
      changed_.notify_all();
      return true;
    }
    auto f = firing_.find(id);
    if (f != firing_.end() && f->second != std::this_thread::get_id()) {
      fired_.wait(lk, [&] { return firing_.count(id) == 0; });
    }
    return false;
  }

  // Fires every timer due at `now`; returns when none is due.
  void fireDue(Time now) {
    for (;;) {
      std::function<void()> fn;
      uint64_t fnId;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (queue_.empty() || queue_.begin()->first > now) return;
        uint64_t id = queue_.begin()->second;
        queue_.erase(queue_.begin());
        auto it = fns_.find(id);
        fn = std::move(it->second);
        fns_.erase(it);
        firing_.emplace(id, std::this_thread::get_id());
        fnId = id;
      }
      if (Error err = runGuarded("timer", fn)) logLine(err.message());
      {
        std::lock_guard<std::mutex> g(mu_);
        firing_.erase(fnId);
      }
      fired_.notify_all();
    }
  }

  // Serves the queue on the calling thread (a clock's timer thread) until
  // stopLocked() holds (asked with mu_ held; whoever makes it hold notifies
  // changed_): fires what is due at now() and sleeps until the next deadline
  // or a change of the queue, at most a second at a time, so that a now()
  // that jumps is soon looked at again. Each timer runs inside the boundary
  // of fireDue; what escapes a round around them (a failed wait) is logged,
  // and the next round follows after a pause, so that a fault that repeats
  // cannot spin.
  void serve(const std::function<Time()>& now, const std::function<bool()>& stopLocked) {
    for (;;) {
      bool stopped = false;
      if (Error err = runGuarded("clock timers", [&] { stopped = serveRound(now, stopLocked); })) {
        logLine(err.message());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (stopped) return;
    }
  }

  // The earliest deadline; the caller holds mu_.
  std::optional<Time> nextLocked() {
    if (queue_.empty()) return std::nullopt;
    return queue_.begin()->first;
  }

  size_t size() {
    std::lock_guard<std::mutex> g(mu_);
    return queue_.size();
  }

  std::mutex mu_;
  std::condition_variable changed_;

 private:
  // One round of serve; true when it is to stop.
  bool serveRound(const std::function<Time()>& now, const std::function<bool()>& stopLocked) {
    fireDue(now());
    std::unique_lock<std::mutex> lk(mu_);
    if (stopLocked()) return true;
    std::optional<Time> next = nextLocked();
    Time at = now();
    if (next && *next <= at) return false;
    Duration left = std::chrono::seconds(1);
    if (next) left = std::min(std::chrono::duration_cast<Duration>(*next - at), left);
    changed_.wait_for(lk, left);
    return stopLocked();
  }

  std::condition_variable fired_;
  std::multimap<Time, uint64_t> queue_;
  std::map<uint64_t, std::function<void()>> fns_;
  uint64_t next_ = 1;
  // Timers whose function runs now, with the thread running it (FakeClock
  // may fire on several threads at once).
  std::map<uint64_t, std::thread::id> firing_;
};

using TimerQueue = TimerQueueOf<TimePoint>;

}  // namespace bv
