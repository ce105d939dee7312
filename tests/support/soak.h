// Shared by the kill loops (a helper process saving something again and
// again, ended without warning at random points) and the soaks: how many
// kills or how long, taken from the environment, and waiting on what a
// helper has printed.
//
// BV_KILL_ROUNDS  the number of kills of every kill loop, with no time
//                 bound (the long mode of tools/soak.sh); unset, each loop
//                 makes its own few dozen within its own time bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "support/tempdir.h"

namespace bvtest {

// The environment variable `name` as a positive whole number; `fallback`
// when it is unset, empty or anything else.
inline int64_t settingFromEnvironment(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  if (*end != '\0' || value <= 0) return fallback;
  return value;
}

// Whether the tests were built with a sanitizer, whose allocator holds on
// to freed memory for a while: the resident memory then tells nothing.
inline constexpr bool kSanitizedBuild =
#ifdef BV_TEST_SANITIZED
    true;
#else
    false;
#endif

// How many kills a loop makes and for how long it may go on.
class KillPlan {
 public:
  // `rounds` kills, stopping at the next kill after `bound` but not before
  // `fewest`; BV_KILL_ROUNDS replaces `rounds` and lifts the bound.
  KillPlan(int rounds, std::chrono::seconds bound, int fewest)
      : rounds_(static_cast<int>(settingFromEnvironment("BV_KILL_ROUNDS", rounds))),
        bounded_(settingFromEnvironment("BV_KILL_ROUNDS", 0) == 0),
        bound_(bound),
        fewest_(fewest) {}

  int rounds() const { return rounds_; }
  // Whether another kill follows the `kills` made so far.
  bool more(int kills) const {
    if (kills >= rounds_) return false;
    if (!bounded_ || kills < fewest_) return true;
    return std::chrono::steady_clock::now() - started_ < bound_;
  }
  // The fewest kills a run that went by the plan has made.
  int fewest() const { return bounded_ ? fewest_ : rounds_; }

 private:
  int rounds_;
  bool bounded_;
  std::chrono::seconds bound_;
  int fewest_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// The line tools/soak.sh collects the kill counts from.
inline void reportKills(const char* loop, int kills) {
  std::printf("kill loop %s: %d kills\n", loop, kills);
  std::fflush(stdout);
}

// How often `line` occurs in the output.
inline size_t countLines(const std::string& out, const std::string& line) {
  size_t n = 0;
  for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
  return n;
}

// Waits until done() holds, `pause` between the checks (a zero pause only
// yields); fails when the helper ends first or 20 seconds pass, long enough
// however slowly the helper starts (sanitizers, Wine, a busy machine).
template <typename Done>
void awaitHelper(Child& child, Done done, const char* what,
                 std::chrono::microseconds pause = std::chrono::milliseconds(1)) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    ASSERT_TRUE(child.running()) << child.errSoFar();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the helper did not " << what;
    if (pause.count() > 0) {
      std::this_thread::sleep_for(pause);
    } else {
      std::this_thread::yield();
    }
  }
}

// The kills of a loop over a helper mode that prints "saving" before its
// first save and "saved" after each. Every kill lands after none or one
// more completed save (at random): every second one at a random moment
// within the time the first save took, the others as soon as aimedAt()
// holds (a temporary file of the save has appeared: the bytes are being
// written or wait for the rename). A save spends only part of its time
// there, so without the aimed kills a few dozen random ones on a busy
// machine may never reach it.
class KillLoop {
 public:
  KillLoop(std::string program, int rounds, std::chrono::seconds bound, int fewest)
      : program_(std::move(program)), plan_(rounds, bound, fewest) {}

  bool more() const { return plan_.more(kills_); }
  // Whether the next kill is an aimed one.
  bool nextAimed() const { return kills_ % 2 == 1; }

  // Starts the helper with args and kills it as above; fails when it ends
  // on its own or does not get going. The first round waits for a whole
  // save before the kill (however fast this machine is) and times it.
  void kill(const std::vector<std::string>& args, const std::function<bool()>& aimedAt,
            const char* aimedWhat) {
    const bool aimed = nextAimed();
    Child child(program_, args);
    auto saves = [&child] { return countLines(child.outSoFar(), "saved"); };
    ASSERT_NO_FATAL_FAILURE(awaitHelper(
        child, [&child] { return countLines(child.outSoFar(), "saving") > 0; }, "start"));
    if (kills_ == 0) {
      auto begun = std::chrono::steady_clock::now();
      ASSERT_NO_FATAL_FAILURE(awaitHelper(
          child, [&] { return saves() > 0; }, "save"));
      firstSave_ = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - begun);
    }
    const size_t before = std::uniform_int_distribution<size_t>(0, 1)(rng_);
    ASSERT_NO_FATAL_FAILURE(awaitHelper(
        child, [&] { return saves() >= before; }, "save"));
    if (aimed) {
      ASSERT_NO_FATAL_FAILURE(awaitHelper(child, aimedAt, aimedWhat, std::chrono::microseconds(0)));
    } else {
      std::uniform_int_distribution<long long> delay(0, firstSave_.count());
      std::this_thread::sleep_for(std::chrono::microseconds(delay(rng_)));
    }
    child.kill();
    ProcessResult r = child.wait();
    ASSERT_TRUE(r.killed) << "the helper ended on its own (exit " << r.exitCode << "): " << r.err;
    ++kills_;
  }

  int kills() const { return kills_; }
  int fewest() const { return plan_.fewest(); }
  // How long the helper's first save took.
  std::chrono::microseconds firstSave() const { return firstSave_; }

 private:
  std::string program_;
  KillPlan plan_;
  std::mt19937 rng_{std::random_device{}()};
  int kills_ = 0;
  std::chrono::microseconds firstSave_{0};
};

}  // namespace bvtest
