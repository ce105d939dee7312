// Console control events: Ctrl+C and Ctrl+Break are the interrupt request;
// closing the console, logging off and shutting down are the terminate
// request. The system calls the control handler on a thread of its own; the
// handler only wakes the watcher thread of every registration, which calls
// the callback.
#include <windows.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/signals.h"
#include "base/guard.h"
#include "base/log.h"
#include "base/wintext.h"

namespace bv {

namespace {

struct Registration {
  std::function<void()> onSignal;
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;  // a request arrived and the watcher has not taken it
  bool stop = false;
  bool released = false;
  std::thread watcher;
};

std::mutex gMu;  // guards gRegistrations and the handler installation
std::vector<std::shared_ptr<Registration>> gRegistrations;

void wake(Registration& r) {
  std::lock_guard<std::mutex> g(r.mu);
  r.pending = true;
  r.cv.notify_all();
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  bool terminate = false;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      terminate = true;
      break;
    default:
      return FALSE;
  }
  {
    std::lock_guard<std::mutex> g(gMu);
    if (gRegistrations.empty()) return FALSE;
    for (auto& r : gRegistrations) wake(*r);
  }
  if (terminate) {
    // The system ends the process as soon as this handler returns from a
    // terminate event. Keep it waiting, so the run can wind down and the
    // process end through its normal way out (or the system's own time-out).
    ::Sleep(INFINITE);
  }
  return TRUE;
}

void watch(const std::shared_ptr<Registration>& r) {
  bool called = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(r->mu);
      r->cv.wait(lk, [&] { return r->pending || r->stop; });
      if (r->stop) return;
      r->pending = false;
    }
    if (!called) {
      called = true;
      // A callback that throws is logged; the watcher goes on absorbing
      // requests until the release, as after any callback.
      if (Error err = runGuarded("signal callback", r->onSignal)) logLine(err.message());
    }
  }
}

void release(const std::shared_ptr<Registration>& r) {
  {
    std::lock_guard<std::mutex> g(r->mu);
    if (r->released) return;
    r->released = true;
  }
  {
    std::lock_guard<std::mutex> g(gMu);
    std::erase(gRegistrations, r);
    if (gRegistrations.empty() && !::SetConsoleCtrlHandler(onConsoleEvent, FALSE)) {
      logLine("signal registration: remove console handler: " + win::errorText(::GetLastError()));
    }
  }
  {
    std::lock_guard<std::mutex> g(r->mu);
    r->stop = true;
    r->cv.notify_all();
  }
  finishThread(r->watcher);  // onSignal may release the registration
}

}  // namespace

std::function<void()> notifySignals(std::function<void()> onSignal) {
  auto r = std::make_shared<Registration>();
  r->onSignal = std::move(onSignal);
  r->watcher = startThread("signal watcher", [r] { watch(r); });
  std::lock_guard<std::mutex> g(gMu);
  if (gRegistrations.empty() && !::SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
    logLine("signal registration: add console handler: " + win::errorText(::GetLastError()));
  }
  gRegistrations.push_back(r);
  return [r] { release(r); };
}

}  // namespace bv
