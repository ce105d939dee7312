// A clock that moves only when the test moves it: waits and timers on it
// end when the test advances the time past their deadline.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace bvtest {

using bv::Duration;
using bv::TimePoint;

class FakeClock : public bv::Clock {
 public:
  explicit FakeClock(TimePoint start);
  ~FakeClock() override;
  TimePoint now() override;
  bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint deadline,
                 const std::function<bool()>& pred) override;
  uint64_t after(TimePoint deadline, std::function<void()> fn) override;
  bool cancelTimer(uint64_t id) override;

  // Moves the time on, fires the timers that became due and wakes waiters.
  void advance(Duration d);
  void set(TimePoint t);
  // Number of threads blocked in waitUntil plus pending timers: lets a test
  // wait until the code under test has reached its wait.
  int sleepers();
  // Blocks (for real) until sleepers() >= n.
  void awaitSleepers(int n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bvtest
