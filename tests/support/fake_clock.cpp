/*
 * Keeps a time that moves only through set and advance. waitUntil registers its mutex and
 * condition variable, and set stores the time, fires due timers, then wakes the registered
 * waiters. Locks are taken in the order notifyMu, a waiter's mutex, mu.
 */
#include "support/fake_clock.h"

#include <set>
#include <thread>
#include <vector>

#include "base/timer_queue.h"

namespace bvtest {

using bv::Duration;
using bv::TimePoint;

struct FakeClock::Impl {
  std::mutex mu;        // now, waiters
  std::mutex notifyMu;  // held while waking waiters; taken to unregister
  TimePoint now;
  // A multiset: several threads may wait with the same mutex and cv.
  std::multiset<std::pair<std::mutex*, std::condition_variable*>> waiters;
  bv::TimerQueue timers;
};

FakeClock::FakeClock(TimePoint start) : impl_(std::make_unique<Impl>()) {
  impl_->now = start;
}
FakeClock::~FakeClock() = default;

TimePoint FakeClock::now() {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->now;
}

bool FakeClock::waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                          TimePoint deadline, const std::function<bool()>& pred) {
  auto key = std::make_pair(lk.mutex(), &cv);
  lk.unlock();
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->waiters.insert(key);
  }
  // Registered before the first check, so a set from here on either is seen by that check or wakes
  // the wait.
  lk.lock();
  while (!pred() && now() < deadline) cv.wait(lk);
  bool result = pred();
  // set locks this mutex while holding notifyMu, so keeping it while asking for notifyMu could
  // deadlock.
  lk.unlock();
  {
    std::lock_guard<std::mutex> n(impl_->notifyMu);
    std::lock_guard<std::mutex> g(impl_->mu);
    // Erasing by iterator removes one entry; erasing by key would drop equal waiters too.
    impl_->waiters.erase(impl_->waiters.find(key));
  }
  lk.lock();
  return result;
}

uint64_t FakeClock::after(TimePoint deadline, std::function<void()> fn) {
  uint64_t id = impl_->timers.add(deadline, std::move(fn));
  // A deadline already reached fires at once, without waiting for the next set.
  impl_->timers.fireDue(now());
  return id;
}

bool FakeClock::cancelTimer(uint64_t id) {
  return impl_->timers.cancel(id);
}

void FakeClock::advance(Duration d) {
  set(now() + d);
}

void FakeClock::set(TimePoint t) {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->now = t;
  }
  impl_->timers.fireDue(t);
  // Held until the last notify, so no waiter can unregister and destroy its condition variable
  // meanwhile.
  std::lock_guard<std::mutex> n(impl_->notifyMu);
  std::vector<std::pair<std::mutex*, std::condition_variable*>> ws;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    ws.assign(impl_->waiters.begin(), impl_->waiters.end());
  }
  for (auto& [m, cv] : ws) {
    // Taking the waiter's mutex keeps the notify from falling between its check and its wait.
    std::lock_guard<std::mutex> g(*m);
    cv->notify_all();
  }
}

int FakeClock::sleepers() {
  std::lock_guard<std::mutex> g(impl_->mu);
  return static_cast<int>(impl_->waiters.size() + impl_->timers.size());
}

void FakeClock::awaitSleepers(int n) {
  while (sleepers() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace bvtest
