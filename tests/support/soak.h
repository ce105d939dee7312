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
#include <string>
#include <thread>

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

}  // namespace bvtest
