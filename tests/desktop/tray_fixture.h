// The tray test fixture: the application on a fake clock (the worker ticks
// when the test says so) and the tray on a thread of its own, on the
// platform's host, with the message boxes recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "desktop/tray.h"
#include "gtest/gtest.h"
#include "support/agent_parts.h"
#include "support/configured_test.h"
#include "support/fake_clock.h"

namespace bv {

using namespace std::chrono;

inline constexpr const char* kNumber = "PC-AB12-CD34-EF56";

// Polls until check() holds; fails the test after five seconds.
template <typename F>
inline bool eventually(F check) {
  auto deadline = steady_clock::now() + seconds(5);
  while (!check()) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

class TrayTest : public bvtest::ConfiguredTest {
 protected:
  struct Box {
    std::string title;
    std::string text;
  };

  void TearDown() override { stop(); }

  // Builds the application and starts the tray on a thread of its own.
  void start() {
    auto [a, err] = bvtest::openAgentParts(path, "1.0.25", cfg, clock);
    ASSERT_FALSE(err) << err.message();
    app = std::move(a);
    startTray();
  }

  // The worker waits on the clock beside whatever else does.
  void awaitWorker() { clock.awaitSleepers(otherSleepers + 1); }

  void startTray() {
    otherSleepers = clock.sleepers();
    std::promise<TrayHost*> up;
    setTrayReadyHookForTesting([&up](TrayHost& h) { up.set_value(&h); });
    auto [c, cancel] = withCancel(Context());
    ctx = c;
    cancelRun = cancel;
    TrayActions actions = this->actions;
    actions.showBox = [this](const std::string& title, const std::string& text) {
      std::lock_guard<std::mutex> g(mu);
      boxes.push_back({title, text});
    };
    tray = std::thread([this, actions] {
      runTray(
          app.settings(), app.board(), app.clock(), ctx,
          [this] {
            quits++;
            cancelRun();
          },
          actions);
      ended = true;
    });
    auto ready = up.get_future();
    ASSERT_EQ(ready.wait_for(seconds(10)), std::future_status::ready) << "the tray never came up";
    host = ready.get();
    setTrayReadyHookForTesting(nullptr);
  }

  // Ends the tray (if the test has not) and waits for runTray to return.
  void stop() {
    if (!tray.joinable()) return;
    if (cancelRun) cancelRun();
    tray.join();
    host = nullptr;
  }

  // runTray returned within five seconds.
  bool trayEnds() {
    bool done = eventually([this] { return ended.load(); });
    if (done) {
      tray.join();
      host = nullptr;
    }
    return done;
  }

  TrayMenuItem item(size_t i) { return host->items().at(i); }
  std::string title(size_t i) { return item(i).title; }

  // One tick of the worker: the fake clock moves two seconds once the
  // worker waits on it.
  // (The test has seen the last tick's effect, so the worker has left
  // that wait.)
  void tick() {
    awaitWorker();
    clock.advance(seconds(2));
  }

  std::vector<Box> boxesSoFar() {
    std::lock_guard<std::mutex> g(mu);
    return boxes;
  }

  bvtest::FakeClock clock{sys_days{year{2026} / 1 / 1}};
  bvtest::AgentParts app;
  TrayActions actions;
  Context ctx;
  CancelFunc cancelRun;
  std::thread tray;
  std::atomic<bool> ended{false};
  std::atomic<int> quits{0};
  TrayHost* host = nullptr;
  int otherSleepers = 0;
  std::mutex mu;
  std::vector<Box> boxes;
};

}  // namespace bv
