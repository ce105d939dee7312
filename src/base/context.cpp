#include "base/context.h"

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "base/guard.h"
#include "base/log.h"
#include "base/timer_queue.h"

namespace bv {

// ---------------------------------------------------------------- system clock

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The time of day comes from the wall clock; every wait and timer runs on the
// monotonic clock. A deadline (a time of day) is turned into the same
// distance from now on the monotonic clock once, when it is handed in, so
// that setting the wall clock afterwards neither stretches nor shortens it.
class SystemClock : public Clock {
 public:
  explicit SystemClock(std::function<TimePoint()> wall) : wall_(std::move(wall)) {}

  ~SystemClock() override {
    {
      std::lock_guard<std::mutex> g(timers_.mu_);
      stopping_ = true;
      timers_.changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  TimePoint now() override { return wall_(); }

  bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint deadline,
                 const std::function<bool()>& pred) override {
    return cv.wait_until(lk, steadyDeadline(deadline), pred);
  }

  uint64_t after(TimePoint deadline, std::function<void()> fn) override {
    std::call_once(started_, [this] { thread_ = startThread("system clock", [this] { loop(); }); });
    return timers_.add(steadyDeadline(deadline), std::move(fn));
  }

  bool cancelTimer(uint64_t id) override { return timers_.cancel(id); }

 private:
  SteadyTime steadyDeadline(TimePoint deadline) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline - wall_());
  }

  // The timer thread serves the clock until the clock goes (the system's
  // never does).
  void loop() {
    timers_.serve([] { return std::chrono::steady_clock::now(); }, [this] { return stopping_; });
  }

  std::function<TimePoint()> wall_;
  std::once_flag started_;
  std::thread thread_;
  TimerQueueOf<SteadyTime> timers_;
  bool stopping_ = false;  // guarded by timers_.mu_
};

}  // namespace

Clock& systemClock() {
  // Never destroyed: its timer thread may run until the process ends.
  static SystemClock* clock = new SystemClock([] { return std::chrono::system_clock::now(); });
  return *clock;
}

std::unique_ptr<Clock> newSystemClock(std::function<TimePoint()> wallNow) {
  return std::make_unique<SystemClock>(std::move(wallNow));
}

// ---------------------------------------------------------------- context

const Error& errCanceled() {
  static const Error e = Error::make("context canceled");
  return e;
}

const Error& errDeadlineExceeded() {
  static const Error e = Error::make("context deadline exceeded");
  return e;
}

struct Context::State {
  std::mutex mu;
  std::condition_variable fired;
  bool done = false;
  Error err;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  bool firing = false;
  std::thread::id firingThread;
};

namespace {

void cancelState(const std::shared_ptr<Context::State>& s, const Error& err) {
  std::map<uint64_t, std::function<void()>> cbs;
  {
    std::lock_guard<std::mutex> g(s->mu);
    if (s->done) return;
    s->done = true;
    s->err = err;
    cbs.swap(s->callbacks);
    s->firing = true;
    s->firingThread = std::this_thread::get_id();
  }
  // Each callback inside the boundary: one that throws must not keep the
  // others from running, nor leave `firing` set for removeOnDone to wait on.
  for (auto& [id, fn] : cbs) {
    if (Error e = runGuarded("context callback", fn)) logLine(e.message());
  }
  {
    std::lock_guard<std::mutex> g(s->mu);
    s->firing = false;
  }
  s->fired.notify_all();
}

}  // namespace

Context::Context() = default;

bool Context::done() const {
  if (!s_) return false;
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->done;
}

Error Context::err() const {
  if (!s_) return Error();
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->err;
}

uint64_t Context::onDone(std::function<void()> fn) const {
  if (!s_) return 0;
  {
    std::lock_guard<std::mutex> g(s_->mu);
    if (!s_->done) {
      uint64_t id = s_->nextId++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::removeOnDone(uint64_t id) const {
  if (!s_ || id == 0) return;
  std::unique_lock<std::mutex> lk(s_->mu);
  if (s_->callbacks.erase(id) > 0) return;
  if (s_->firingThread == std::this_thread::get_id()) return;
  s_->fired.wait(lk, [&] { return !s_->firing; });
}

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
  auto child = std::make_shared<Context::State>();
  std::weak_ptr<Context::State> weakChild = child;
  std::weak_ptr<Context::State> weakParent = parent.s_;
  uint64_t id = parent.onDone([weakChild, weakParent] {
    auto c = weakChild.lock();
    auto p = weakParent.lock();
    if (c) cancelState(c, p ? Context(p).err() : errCanceled());
  });
  CancelFunc cancel = [weakChild, weakParent, id] {
    if (auto c = weakChild.lock()) cancelState(c, errCanceled());
    if (auto p = weakParent.lock()) Context(p).removeOnDone(id);
  };
  return {Context(child), cancel};
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent, TimePoint deadline,
                                            Clock& clock) {
  auto [ctx, cancel] = withCancel(parent);
  std::weak_ptr<Context::State> weak = ctx.s_;
  if (clock.now() >= deadline) {
    cancelState(ctx.s_, errDeadlineExceeded());
    return {ctx, cancel};
  }
  uint64_t timer = clock.after(deadline, [weak] {
    if (auto c = weak.lock()) cancelState(c, errDeadlineExceeded());
  });
  Clock* clk = &clock;
  // A context that ends another way drops its timer at once.
  ctx.onDone([clk, timer] { clk->cancelTimer(timer); });
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration d, Clock& clock) {
  return withDeadline(parent, clock.now() + std::chrono::duration_cast<TimePoint::duration>(d),
                      clock);
}

// ---------------------------------------------------------------- waits

WaitResult waitFor(const Context& ctx, std::unique_lock<std::mutex>& lk,
                   std::condition_variable& cv, std::optional<TimePoint> deadline,
                   const std::function<bool()>& pred, Clock& clock) {
  // Cancellation is looked at first, here and after the wait: a caller that
  // waits again after every event would otherwise never see it while events
  // keep coming.
  if (ctx.done()) return WaitResult::kCancelled;
  if (pred()) return WaitResult::kEvent;
  std::mutex* m = lk.mutex();
  lk.unlock();
  uint64_t id = ctx.onDone([m, &cv] {
    std::lock_guard<std::mutex> g(*m);
    cv.notify_all();
  });
  lk.lock();
  auto stop = [&] { return pred() || ctx.done(); };
  if (deadline) {
    clock.waitUntil(lk, cv, *deadline, stop);
  } else {
    cv.wait(lk, stop);
  }
  bool event = pred();
  bool cancelled = ctx.done();
  lk.unlock();
  ctx.removeOnDone(id);
  lk.lock();
  if (cancelled) return WaitResult::kCancelled;
  if (event) return WaitResult::kEvent;
  return WaitResult::kTimeout;
}

Error sleepFor(const Context& ctx, Duration d, Clock& clock) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(m);
  auto deadline = clock.now() + std::chrono::duration_cast<TimePoint::duration>(d);
  if (waitFor(
          ctx, lk, cv, deadline, [] { return false; }, clock) == WaitResult::kCancelled) {
    return ctx.err();
  }
  return Error();
}

void Event::set() {
  std::lock_guard<std::mutex> g(mu_);
  set_ = true;
  cv_.notify_all();
}

void Event::reset() {
  std::lock_guard<std::mutex> g(mu_);
  set_ = false;
}

bool Event::isSet() {
  std::lock_guard<std::mutex> g(mu_);
  return set_;
}

WaitResult Event::wait(const Context& ctx, std::optional<Duration> timeout, Clock& clock) {
  std::unique_lock<std::mutex> lk(mu_);
  std::optional<TimePoint> deadline;
  if (timeout) deadline = clock.now() + std::chrono::duration_cast<TimePoint::duration>(*timeout);
  return waitFor(
      ctx, lk, cv_, deadline, [this] { return set_; }, clock);
}

void WaitGroup::add(int n) {
  std::lock_guard<std::mutex> g(mu_);
  count_ += n;
}

void WaitGroup::done() {
  std::lock_guard<std::mutex> g(mu_);
  if (--count_ <= 0) cv_.notify_all();
}

void WaitGroup::wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [this] { return count_ <= 0; });
}

}  // namespace bv
