/*
 * Checks how contexts end and how waits, timers and callbacks respond, mostly on a fake clock so
 * that a 60-second sleep costs no real time. A typical wait test starts a thread, uses
 * sleepersReach to see that its timer is registered, advances the clock and collects the result
 * through getWithin. That order matters: a relative time-out that starts after the advance would
 * not be reached by it. Tests of blocking calls hold a callback open with a pair of promises
 * instead. The last tests run cancellation, waits and clock advances against each other on several
 * threads and accept whatever outcomes the race allows.
 */
#include "base/context.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "support/fake_clock.h"

namespace bv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Used as the fake clock's starting time and as the base for absolute deadlines. Offsets from it
// decide the results, not the value itself.
const TimePoint kStart = TimePoint(seconds(1'700'000'000));
// Bound for real waits on other threads; never reached when all is well.
constexpr auto kPatience = seconds(5);

// Waits (for real, bounded) until the fake clock has n sleepers.
::testing::AssertionResult sleepersReach(bvtest::FakeClock& clock, int n) {
  // Measured on the steady clock, so a change of the wall clock can neither cut the bound short
  // nor stretch it.
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Polls because the waiter registers from its own thread at an unknown moment. More than n
  // sleepers also satisfies the check, so a timer left over from earlier in a test would let it
  // pass too soon.
  while (clock.sleepers() < n) {
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure()
             << "sleepers stayed at " << clock.sleepers() << " < " << n;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  return ::testing::AssertionSuccess();
}

// Call it once per future, since get() uses the result up. On a stuck thread it ends the process:
// there is no T to return, and the destructor of a future from std::async would itself block until
// that thread finished.
template <class T>
T getWithin(std::future<T>& f) {
  if (f.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "a waiting thread did not return";
    std::abort();  // the thread still uses this test's locals
  }
  return f.get();
}

// ---------------------------------------------------------------- trees

TEST(Context, CancelReachesChildrenAndGrandchildrenButNotParentsOrSiblings) {
  auto [root, cancelRoot] = withCancel(Context());
  auto [child, cancelChild] = withCancel(root);
  auto [grandchild, cancelGrandchild] = withCancel(child);
  auto [sibling, cancelSibling] = withCancel(root);

  // Cancels from the leaf upwards, so that each step can show the levels above it still running.
  cancelGrandchild();
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(child.done());
  EXPECT_FALSE(root.done());

  // Added after another child of the same parent has already ended: losing one descendant must not
  // stop the parent from passing its end on to a later one.
  auto [late, cancelLate] = withCancel(child);
  cancelChild();
  for (const Context* c : {&child, &late}) {
    EXPECT_TRUE(c->done());
    EXPECT_TRUE(is(c->err(), errCanceled()));
  }
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());
  EXPECT_FALSE(root.err());

  cancelRoot();
  EXPECT_TRUE(sibling.done());
  EXPECT_TRUE(is(sibling.err(), errCanceled()));
  // A context made from a finished one is finished at once, with its error.
  auto [afterwards, cancelAfterwards] = withCancel(root);
  EXPECT_TRUE(afterwards.done());
  EXPECT_TRUE(is(afterwards.err(), errCanceled()));
  cancelRoot();  // repeated cancels are harmless
  cancelAfterwards();
  cancelLate();
  cancelSibling();
}

TEST(Context, BackgroundIsNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  bool called = false;
  // Registering on a context that never ends must neither run the callback nor fail, and the id it
  // gives must be acceptable to removeOnDone.
  uint64_t id = bg.onDone([&] { called = true; });
  bg.removeOnDone(id);
  EXPECT_FALSE(called);
}

TEST(Context, DeadlineErrorReachesDescendantsOnly) {
  bvtest::FakeClock clock(kStart);
  auto [root, cancelRoot] = withCancel(Context());
  auto [timed, cancelTimed] = withTimeout(root, seconds(5), clock);
  auto [child, cancelChild] = withCancel(timed);
  auto [grandchild, cancelGrandchild] = withCancel(child);

  // Lands exactly on the deadline. The two contexts below have no deadline of their own and must
  // take over the error of the timed one, not report a plain cancellation.
  clock.advance(seconds(5));
  for (const Context* c : {&timed, &child, &grandchild}) {
    EXPECT_TRUE(c->done());
    EXPECT_TRUE(is(c->err(), errDeadlineExceeded())) << c->err().message();
  }
  EXPECT_FALSE(root.done());
  cancelGrandchild();
  cancelChild();
  cancelTimed();
  EXPECT_TRUE(is(timed.err(), errDeadlineExceeded()));  // the first end stays
  cancelRoot();
}

// ---------------------------------------------------------------- timers

TEST(Clock, WithTimeoutFiresOnlyWhenTheFakeClockReachesTheDeadline) {
  bvtest::FakeClock clock(kStart);
  auto [ctx, cancel] = withTimeout(Context(), seconds(10), clock);
  EXPECT_EQ(clock.sleepers(), 1);  // its timer

  clock.advance(seconds(9));
  // 9 s + 999 ms leaves the clock 1 ms short of the 10 s deadline, so the next advance of 1 ms has
  // to be the one that ends the context.
  clock.advance(milliseconds(999));
  EXPECT_FALSE(ctx.done());
  clock.advance(milliseconds(1));
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(is(ctx.err(), errDeadlineExceeded()));
  // A timer that has fired no longer counts as a sleeper, which lets other tests use the count to
  // find leftovers.
  EXPECT_EQ(clock.sleepers(), 0);
  cancel();
  EXPECT_TRUE(is(ctx.err(), errDeadlineExceeded()));
}

TEST(Clock, CancelBeforeTheDeadlineDropsTheTimer) {
  bvtest::FakeClock clock(kStart);
  auto [ctx, cancel] = withDeadline(Context(), kStart + seconds(3), clock);
  cancel();
  EXPECT_TRUE(is(ctx.err(), errCanceled()));
  // The timer must be gone as soon as cancel returns, not merely be ignored when it comes due. The
  // advance below then passes the 3 s deadline and must leave the first error in place.
  EXPECT_EQ(clock.sleepers(), 0);
  clock.advance(seconds(10));
  EXPECT_TRUE(is(ctx.err(), errCanceled()));
}

TEST(Clock, DeadlineAlreadyPassedIsDoneAtOnce) {
  bvtest::FakeClock clock(kStart);
  auto [ctx, cancel] = withDeadline(Context(), kStart - seconds(1), clock);
  EXPECT_TRUE(is(ctx.err(), errDeadlineExceeded()));
  // A zero time-out puts the deadline at the current time, and a deadline equal to now counts as
  // reached. Neither context here needs an advance to end.
  auto [zero, cancelZero] = withTimeout(Context(), Duration(0), clock);
  EXPECT_TRUE(is(zero.err(), errDeadlineExceeded()));
  cancel();
  cancelZero();
}

TEST(Clock, FakeTimersFireInOrderAndCancelReportsWhetherTheyRan) {
  bvtest::FakeClock clock(kStart);
  std::vector<int> fired;
  // Registered before the timers due at 1 s, so the final order 0, 1, 2 can only come from the due
  // times and not from the order of registration.
  clock.after(kStart + seconds(2), [&] { fired.push_back(2); });
  // Shares its due time with the timer that follows. If cancelling removed the wrong one, 99 would
  // turn up in the list or 1 would be missing.
  uint64_t dropped = clock.after(kStart + seconds(1), [&] { fired.push_back(99); });
  clock.after(kStart + seconds(1), [&] { fired.push_back(1); });
  EXPECT_TRUE(clock.cancelTimer(dropped));
  clock.after(kStart - seconds(1), [&] { fired.push_back(0); });  // due: fires at once
  EXPECT_EQ(fired, std::vector<int>({0}));
  clock.advance(seconds(3));
  EXPECT_EQ(fired, std::vector<int>({0, 1, 2}));
  // False because the timer is no longer pending: it was already cancelled above.
  EXPECT_FALSE(clock.cancelTimer(dropped));
}

// cancelTimer must not return while the timer's function runs on another
// thread, even when a second thread fires another timer meanwhile.
TEST(Clock, CancelWaitsForATimerFiringOnAnotherThread) {
  bvtest::FakeClock clock(kStart);
  // started reports that the slow function has been entered, and proceed keeps it there until the
  // test lets it go. Together they fix the overlap without relying on sleeps.
  std::promise<void> started, proceed;
  std::shared_future<void> proceedF = proceed.get_future().share();
  std::atomic<bool> running{false};
  uint64_t slow = clock.after(kStart + seconds(1), [&] {
    running = true;
    started.set_value();
    proceedF.wait();
    running = false;
  });
  // The slow function runs inside this advance call, so the thread stays blocked in it until
  // proceed is set.
  std::thread advancer([&] { clock.advance(seconds(1)); });
  started.get_future().wait();
  bool quickRan = false;
  clock.after(kStart, [&] { quickRan = true; });  // fires here, on this thread
  EXPECT_TRUE(quickRan);

  auto cancelled = std::async(std::launch::async, [&] {
    bool r = clock.cancelTimer(slow);
    // Reads the flag after cancelTimer has returned: true here would mean that it came back while
    // the function was still running.
    return std::make_pair(r, running.load());
  });
  // Expects the call to be still blocked. A slow thread start also gives a time-out, so this check
  // can miss an early return on a loaded machine but cannot fail wrongly.
  EXPECT_EQ(cancelled.wait_for(milliseconds(30)), std::future_status::timeout);
  proceed.set_value();
  auto [result, stillRunning] = getWithin(cancelled);
  // The timer had already begun to run, so there was nothing left to cancel.
  EXPECT_FALSE(result);
  EXPECT_FALSE(stillRunning);
  advancer.join();
}

// The agent's clock keeps its deadlines on the monotonic clock: the wall
// clock set back an hour neither stops a timer nor stretches a time-out, and
// set forward it fires none early.
TEST(Clock, SystemClockDeadlinesIgnoreTheWallClockBeingSet) {
  // Added to the real wall time in the function handed to the clock, so the test can set that
  // clock back or forward without touching the machine's.
  std::atomic<int64_t> shiftSeconds{0};
  auto clock = newSystemClock(
      [&] { return std::chrono::system_clock::now() + seconds(shiftSeconds.load()); });
  auto [soon, cancelSoon] = withTimeout(Context(), milliseconds(100), *clock);
  auto [later, cancelLater] = withTimeout(Context(), std::chrono::minutes(10), *clock);
  std::atomic<bool> fired{false};
  // Covers the other way in: an absolute time worked out from the clock's own now() while the
  // shift is still zero.
  clock->after(clock->now() + milliseconds(100), [&] { fired = true; });

  // With deadlines kept in wall time, the 100 ms ones would now be an hour and 100 ms away, far
  // beyond kPatience.
  shiftSeconds = -3600;
  // Nothing sets this temporary event and its context never ends, so the time-out alone can finish
  // the wait.
  EXPECT_EQ(Event().wait(Context(), milliseconds(150), *clock), WaitResult::kTimeout);
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!(soon.done() && fired) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_TRUE(soon.done()) << "a 100 ms time-out waits for the wall clock to come back";
  EXPECT_TRUE(fired) << "a 100 ms timer waits for the wall clock to come back";

  // From an hour behind to an hour ahead is a jump of two hours, well past the 10-minute deadline
  // if that were held in wall time. The real sleep below gives a wrongly fired timer time to show
  // itself.
  shiftSeconds = 3600;
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(later.done()) << "the wall clock set forward ended a 10-minute time-out";
  cancelSoon();
  cancelLater();
}

// ---------------------------------------------------------------- waits

TEST(Wait, EndsAtTheFirstOfEventTimerAndCancellation) {
  // The two "Before" acts and kSetAndCancel are carried out before the waiting thread starts, the
  // others after it.
  enum class Act { kSetBefore, kSetDuring, kAdvance, kCancelDuring, kCancelBefore, kSetAndCancel };
  struct Case {
    const char* name;
    Act act;
    // When false, the wait gets an empty optional and has no time limit.
    bool timer;
    WaitResult want;
  };
  const std::vector<Case> cases = {
      {"event set before", Act::kSetBefore, true, WaitResult::kEvent},
      {"event set during", Act::kSetDuring, true, WaitResult::kEvent},
      {"event set during, no timer", Act::kSetDuring, false, WaitResult::kEvent},
      {"timer", Act::kAdvance, true, WaitResult::kTimeout},
      {"cancel during", Act::kCancelDuring, true, WaitResult::kCancelled},
      {"cancel during, no timer", Act::kCancelDuring, false, WaitResult::kCancelled},
      {"cancelled before", Act::kCancelBefore, true, WaitResult::kCancelled},
      {"cancellation wins over an event that is there too", Act::kSetAndCancel, true,
       WaitResult::kCancelled},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    bvtest::FakeClock clock(kStart);
    Event ev;
    auto [ctx, cancel] = withCancel(Context());
    if (tc.act == Act::kSetBefore || tc.act == Act::kSetAndCancel) ev.set();
    if (tc.act == Act::kCancelBefore || tc.act == Act::kSetAndCancel) cancel();
    std::optional<Duration> timeout;
    if (tc.timer) timeout = seconds(30);
    // The context goes in as a copy under a new name, because a C++17 lambda cannot capture a
    // structured binding directly.
    auto result =
        std::async(std::launch::async, [&, c = ctx] { return ev.wait(c, timeout, clock); });
    // With a timer, the sleeper count shows when the wait has begun. Without one there is nothing
    // to observe, so the event or the cancellation may come just before the wait; the expected
    // result is the same either way.
    if (tc.timer &&
        (tc.act == Act::kSetDuring || tc.act == Act::kAdvance || tc.act == Act::kCancelDuring)) {
      ASSERT_TRUE(sleepersReach(clock, 1));
      // 29 of the 30 seconds. An event or cancellation must still find the wait open, and kAdvance
      // adds the last second to reach the time-out exactly.
      clock.advance(seconds(29));  // not yet
    }
    switch (tc.act) {
      case Act::kSetDuring:
        ev.set();
        break;
      case Act::kAdvance:
        clock.advance(seconds(1));
        break;
      case Act::kCancelDuring:
        cancel();
        break;
      default:
        break;
    }
    EXPECT_EQ(getWithin(result), tc.want);
    cancel();
  }
}

// A loop that waits again after each event, with a backlog that never runs
// dry while more events keep arriving: once the context is cancelled, the
// next wait reports it instead of the next event.
TEST(Wait, CancellationEndsAWaitLoopWhileEventsKeepArriving) {
  auto [ctx, cancel] = withCancel(Context());
  std::mutex m;
  std::condition_variable cv;
  int64_t pending = 1'000'000;  // guarded by m
  std::atomic<bool> stop{false};
  std::atomic<int64_t> handled{0};
  std::thread producer([&] {
    while (!stop) {
      {
        std::lock_guard<std::mutex> g(m);
        // Tops the backlog up by 100 whenever it falls below 100000, so the consumer keeps finding
        // work while the count stays bounded.
        if (pending < 100000) pending += 100;
      }
      cv.notify_all();
      std::this_thread::yield();
    }
  });
  auto consumer = std::async(std::launch::async, [&, c = ctx] {
    std::unique_lock<std::mutex> lk(m);
    for (;;) {
      // Called with the lock held, as the predicate reads pending. The loop takes the lock again
      // before it comes back here.
      WaitResult w = waitFor(c, lk, cv, std::nullopt, [&] { return pending > 0; });
      if (w != WaitResult::kEvent) return w;
      pending--;
      // The event is handled without the lock, as a server handles a request.
      lk.unlock();
      handled++;
      lk.lock();
    }
  });
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Waits until 1000 events are through, so that the cancellation hits a loop that is really
  // running.
  while (handled.load() < 1000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  cancel();
  // Read after cancel(), so events counted before this point do not matter. One more is allowed:
  // the consumer may have taken an event before the cancellation and not yet have added it to
  // handled.
  int64_t atCancel = handled.load();
  // The events stop only now; a loop that let them win over cancellation
  // handles the whole backlog before it returns.
  stop = true;
  producer.join();
  EXPECT_EQ(getWithin(consumer), WaitResult::kCancelled);
  EXPECT_LE(handled.load() - atCancel, 1) << "events handled after the cancellation";
}

TEST(Wait, SleepForEndsAtItsTimeOrAtTheContextsEnd) {
  // Shared by the three blocks below, so each must leave no timer behind, or the next block's
  // sleeper count would be met too early.
  bvtest::FakeClock clock(kStart);
  {
    auto slept =
        std::async(std::launch::async, [&] { return sleepFor(Context(), seconds(60), clock); });
    ASSERT_TRUE(sleepersReach(clock, 1));
    clock.advance(seconds(59));
    // A zero wait just polls: after 59 of 60 seconds the sleep must not have ended.
    EXPECT_EQ(slept.wait_for(milliseconds(0)), std::future_status::timeout);
    clock.advance(seconds(1));
    // An empty error means that the whole time was slept.
    EXPECT_FALSE(getWithin(slept));
  }
  {
    // The context's own deadline comes first.
    auto [ctx, cancel] = withTimeout(Context(), seconds(5), clock);
    auto slept =
        std::async(std::launch::async, [&, c = ctx] { return sleepFor(c, seconds(60), clock); });
    ASSERT_TRUE(sleepersReach(clock, 2));  // the context's timer and the sleeper
    // Ends the context after 5 s with 55 s of the sleep still to go, so the sleep must return the
    // context's error.
    clock.advance(seconds(5));
    EXPECT_TRUE(is(getWithin(slept), errDeadlineExceeded()));
    cancel();
  }
  {
    auto [ctx, cancel] = withCancel(Context());
    auto slept =
        std::async(std::launch::async, [&, c = ctx] { return sleepFor(c, seconds(60), clock); });
    // withCancel sets no timer, so the one sleeper counted is the sleep itself.
    ASSERT_TRUE(sleepersReach(clock, 1));
    cancel();
    EXPECT_TRUE(is(getWithin(slept), errCanceled()));
  }
}

// Several threads waiting on the same event with the same fake clock must
// each be counted and each be woken.
TEST(Wait, ManyTimedWaitersOnOneEvent) {
  bvtest::FakeClock clock(kStart);
  Event ev;
  constexpr int kWaiters = 4;
  std::vector<std::future<WaitResult>> results;
  for (int i = 0; i < kWaiters; ++i) {
    results.push_back(
        std::async(std::launch::async, [&] { return ev.wait(Context(), seconds(10), clock); }));
  }
  // A non-fatal check: the test still advances the clock and collects the futures if a waiter was
  // not counted.
  EXPECT_TRUE(sleepersReach(clock, kWaiters));
  clock.advance(seconds(10));
  for (auto& r : results) {
    // Does not use getWithin, which would end the process. Setting the event frees the waiter, so
    // get() returns and the remaining waiters are still checked.
    if (r.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "a waiter missed the clock's advance";
      ev.set();  // let it go
    }
    EXPECT_EQ(r.get(), WaitResult::kTimeout);
  }
}

TEST(Wait, WaitGroupWaitsForEveryDone) {
  WaitGroup wg;
  wg.wait();  // nothing to wait for
  constexpr int kThreads = 4;
  std::atomic<int> finished{0};
  // Must come before the threads start: otherwise wait() could see a zero count and return early,
  // or done() could run before its add.
  wg.add(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Counted before done(), so that all four increments are visible once wait() returns.
      ++finished;
      wg.done();
    });
  }
  wg.wait();
  EXPECT_EQ(finished.load(), kThreads);
  // wait() shows that done() was called, not that the threads have ended, and they use locals of
  // this test.
  for (auto& t : threads) t.join();
}

// ---------------------------------------------------------------- callbacks

TEST(Context, OnDoneCallbacksAndTheirRemoval) {
  auto [ctx, cancel] = withCancel(Context());
  int kept = 0, removed = 0;
  ctx.onDone([&] { ++kept; });
  uint64_t gone = ctx.onDone([&] { ++removed; });
  ctx.removeOnDone(gone);
  cancel();
  // A second cancel must not run the kept callback again; the count below stays at 1.
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(removed, 0);
  // After the end: runs at once on this thread; removing is then harmless.
  int late = 0;
  uint64_t id = ctx.onDone([&] { ++late; });
  EXPECT_EQ(late, 1);
  ctx.removeOnDone(id);
  ctx.removeOnDone(gone);
}

TEST(Context, RemoveOnDoneWaitsForACallbackRunningElsewhere) {
  auto [ctx, cancel] = withCancel(Context());
  std::promise<void> started, proceed;
  std::shared_future<void> proceedF = proceed.get_future().share();
  std::atomic<bool> running{false};
  uint64_t id = ctx.onDone([&] {
    running = true;
    started.set_value();
    proceedF.wait();
    running = false;
  });
  // The callback runs on this thread, inside the cancel call, and holds it until proceed is set.
  std::thread canceller([&, c = cancel] { c(); });
  started.get_future().wait();
  // Removal comes from a third thread. Once it returns, the caller may destroy what the callback
  // uses, so running must read false by then.
  auto removed = std::async(std::launch::async, [&, c = ctx] {
    c.removeOnDone(id);
    return running.load();
  });
  EXPECT_EQ(removed.wait_for(milliseconds(30)), std::future_status::timeout);
  proceed.set_value();
  EXPECT_FALSE(getWithin(removed));
  canceller.join();
}

TEST(Context, RemovingItselfFromInsideACallbackDoesNotDeadlock) {
  auto [ctxBound, cancel] = withCancel(Context());
  auto& ctx = ctxBound;  // a plain variable: lambdas capture it
  // Captured by reference because the callback needs the id that onDone has yet to return. It is
  // assigned before cancel() runs the callback.
  uint64_t id = 0;
  bool ran = false;
  id = ctx.onDone([&] {
    // A removal that waited here for the running callback would wait for itself, so the context
    // has to recognise a call from the callback's own thread.
    ctx.removeOnDone(id);
    ran = true;
  });
  cancel();
  EXPECT_TRUE(ran);
}

// ---------------------------------------------------------------- races

// Cancellation racing with waiters, new children, callbacks and their
// removal on several threads. Meant for ThreadSanitizer as much as for the
// results.
TEST(Context, CancelRacesWithManyWaiters) {
  constexpr int kIterations = 60;
  constexpr int kThreads = 6;
  for (int it = 0; it < kIterations; ++it) {
    auto [root, cancelRoot] = withCancel(Context());
    Event ev;
    std::atomic<int> ready{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t, root = root] {
        auto [child, cancelChild] = withCancel(root);
        // Counted once the child exists. The main thread cancels after 3 of the 6, so some threads
        // may be waiting already while others are still making their child.
        ++ready;
        // Two threads take each way: waiting on an event that is never set, waiting on a predicate
        // that is never true, and adding and removing callbacks until the end.
        switch (t % 3) {
          case 0:
            if (ev.wait(child) != WaitResult::kCancelled) ++wrong;
            break;
          case 1: {
            std::mutex m;
            std::condition_variable cv;
            std::unique_lock<std::mutex> lk(m);
            if (waitFor(child, lk, cv, std::nullopt, [] { return false; }) !=
                WaitResult::kCancelled) {
              ++wrong;
            }
            break;
          }
          default: {
            std::atomic<int> calls{0};
            while (!child.done()) {
              uint64_t id = child.onDone([&] { ++calls; });
              // The callback writes to the local calls, so removal has to wait for one that is
              // running. A callback that ran means the child is done and the loop stops, hence at
              // most one call in total.
              child.removeOnDone(id);
            }
            if (calls.load() > 1) ++wrong;
            auto [grandchild, cancelGrandchild] = withCancel(child);
            if (!is(grandchild.err(), errCanceled())) ++wrong;
            cancelGrandchild();
            break;
          }
        }
        cancelChild();
        // Holds although the thread cancels its own child just above: the root's cancellation came
        // first and gives the same error.
        if (!is(child.err(), errCanceled())) ++wrong;
      });
    }
    while (ready.load() < kThreads / 2) std::this_thread::yield();
    cancelRoot();
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0) << "iteration " << it;
  }
}

// Deadlines firing on the clock's thread while contexts are cancelled and
// the clock is advanced elsewhere.
TEST(Clock, DeadlinesRaceWithCancelAndAdvance) {
  constexpr int kIterations = 60;
  for (int it = 0; it < kIterations; ++it) {
    bvtest::FakeClock clock(kStart);
    auto [root, cancelRoot] = withCancel(Context());
    std::vector<std::pair<Context, CancelFunc>> timed;
    // i % 3 gives 0, 1 or 2 ms: numbers 0, 3 and 6 are over at once, and the rest come due within
    // the three 1 ms advances.
    for (int i = 0; i < 8; ++i) timed.push_back(withTimeout(root, milliseconds(i % 3), clock));
    std::thread advancer([&] {
      for (int i = 0; i < 3; ++i) clock.advance(milliseconds(1));
    });
    std::thread canceller([&, c = timed] {
      // Cancels numbers 0, 2, 4 and 6. Of these, 2 and 4 still race with their deadlines, while 1,
      // 5 and 7 are left to race with the root's cancellation.
      for (size_t i = 0; i < c.size(); i += 2) c[i].second();
    });
    cancelRoot();
    advancer.join();
    canceller.join();
    for (auto& [ctx, cancel] : timed) {
      EXPECT_TRUE(ctx.done());
      Error err = ctx.err();
      // Either error is right, depending on who came first; what matters is that there is one.
      EXPECT_TRUE(is(err, errCanceled()) || is(err, errDeadlineExceeded())) << err.message();
      cancel();
    }
    // Whichever side won, every timer must have fired or been dropped once both threads are
    // joined.
    EXPECT_EQ(clock.sleepers(), 0);
  }
}

}  // namespace
}  // namespace bv
