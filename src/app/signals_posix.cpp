// SIGINT and SIGTERM through a self-pipe: the signal handler only writes a
// byte to the pipe of every registration; a watcher thread per registration
// reads it and calls the callback outside signal context.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "app/signals.h"
#include "base/fd.h"
#include "base/guard.h"
#include "base/log.h"

namespace bv {

namespace {

constexpr int kSlots = 16;
// Write ends of the registered pipes, stored as fd + 1 (0 = free slot), so the
// handler can read them without a lock.
std::atomic<int> gSlots[kSlots];
// Handlers running right now; a release waits for zero before it closes a
// pipe the handler might still be writing to.
std::atomic<int> gInFlight{0};

std::mutex gMu;  // guards the fields below and the slot assignment
int gRegistrations = 0;
struct sigaction gOldInt;
struct sigaction gOldTerm;

constexpr char kStop = 0;  // written by release; signals write their number

void onSignalHandler(int sig) {
  int saved = errno;
  gInFlight.fetch_add(1);
  char b = static_cast<char>(sig);
  for (auto& slot : gSlots) {
    int v = slot.load();
    if (v > 0 && ::write(v - 1, &b, 1) < 0) {
      // Nothing to do: a full pipe already holds a pending request.
    }
  }
  gInFlight.fetch_sub(1);
  errno = saved;
}

struct Registration {
  UniqueFd rd;
  UniqueFd wr;
  int slot = -1;
  std::function<void()> onSignal;
  std::thread watcher;
  std::atomic<bool> released{false};

  ~Registration() {
    if (watcher.joinable()) watcher.detach();
  }
};

void watch(const std::shared_ptr<Registration>& r) {
  bool called = false;
  for (;;) {
    char b;
    ssize_t n = ::read(r->rd.get(), &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || b == kStop) return;
    if (!called) {
      called = true;
      // A callback that throws is logged; the watcher goes on absorbing
      // requests until the release, as after any callback.
      if (Error err = runGuarded("signal callback", r->onSignal)) logLine(err.message());
    }
  }
}

void release(const std::shared_ptr<Registration>& r) {
  if (r->released.exchange(true)) return;
  {
    std::lock_guard<std::mutex> g(gMu);
    gSlots[r->slot].store(0);
    if (--gRegistrations == 0) {
      ::sigaction(SIGINT, &gOldInt, nullptr);
      ::sigaction(SIGTERM, &gOldTerm, nullptr);
    }
  }
  while (gInFlight.load() != 0) std::this_thread::yield();
  for (;;) {
    ssize_t n = ::write(r->wr.get(), &kStop, 1);
    if (n == 1) break;
    if (n < 0 && errno == EAGAIN) {
      // The pipe is full of pending requests; the watcher is draining it.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if (!(n < 0 && errno == EINTR)) {
      logLine(std::string("signal registration: stop: ") + std::strerror(errno));
      break;
    }
  }
  finishThread(r->watcher);  // onSignal may release the registration
}

}  // namespace

std::function<void()> notifySignals(std::function<void()> onSignal) {
  auto r = std::make_shared<Registration>();
  r->onSignal = std::move(onSignal);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    logLine(std::string("signal registration: pipe: ") + std::strerror(errno));
    return [] {};
  }
  r->rd.reset(fds[0]);
  r->wr.reset(fds[1]);
  // The handler must never block on a full pipe.
  ::fcntl(r->wr.get(), F_SETFL, ::fcntl(r->wr.get(), F_GETFL) | O_NONBLOCK);

  std::lock_guard<std::mutex> g(gMu);
  for (int i = 0; i < kSlots; ++i) {
    if (gSlots[i].load() == 0) {
      r->slot = i;
      break;
    }
  }
  if (r->slot < 0) {
    logLine("signal registration: too many registrations");
    return [] {};
  }
  r->watcher = startThread("signal watcher", [r] { watch(r); });
  gSlots[r->slot].store(r->wr.get() + 1);
  if (gRegistrations++ == 0) {
    struct sigaction sa {};
    sa.sa_handler = onSignalHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &gOldInt);
    ::sigaction(SIGTERM, &sa, &gOldTerm);
  }
  return [r] { release(r); };
}

}  // namespace bv
