#include "audio/sleep.h"

#include <condition_variable>
#include <optional>
#include <thread>
#include <utility>

#include "base/guard.h"
#include "base/log.h"

namespace bv {

// The worker's two one-shot signals (stop, for the worker; done, from it)
// and its one result. Shared with the detached worker thread, so a worker
// that outlives its slot still has them.
struct SleepInhibitorSlot::Inhibitor {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool done = false;
  std::optional<Error> result;

  void set(bool& flag) {
    std::lock_guard<std::mutex> g(mu);
    flag = true;
    cv.notify_all();
  }
  void awaitFlag(const bool& flag) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return flag; });
  }
  // The first result counts; a later one (what escaped after it) does not.
  void send(Error err) {
    std::lock_guard<std::mutex> g(mu);
    if (result) return;
    result = std::move(err);
    cv.notify_all();
  }
  Error receive() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return result.has_value(); });
    return *result;
  }
};

SleepInhibitorSlot::SleepInhibitorSlot(PlatformCall call) : call_(std::move(call)) {}

SleepInhibitorSlot::~SleepInhibitorSlot() {
  allow();
}

Error SleepInhibitorSlot::inhibit() {
  std::shared_ptr<Inhibitor> inh;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (running_) return Error();
    inh = std::make_shared<Inhibitor>();
    running_ = inh;
  }
  // The request lives on the worker's own thread from the first call to the
  // withdrawal.
  // The waiting caller gets a result and `done` is set on every way out:
  // what escapes the platform call is the request's error when it comes
  // before the result, and only logged after it.
  startThread("keep-awake worker", [inh, call = call_] {
    Error escaped = runGuarded("keep-awake worker", [&] {
      if (Error err = call(AwakeRequest::kHold)) {
        inh->send(err);
        return;
      }
      inh->send(Error());
      inh->awaitFlag(inh->stop);
      (void)call(AwakeRequest::kRelease);
    });
    if (escaped) {
      logLine(escaped.message());
      inh->send(escaped);
    }
    inh->set(inh->done);
  }).detach();

  Error err = inh->receive();
  if (err) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (running_ == inh) running_.reset();
    }
    inh->awaitFlag(inh->done);
  }
  return err;
}

void SleepInhibitorSlot::allow() {
  std::shared_ptr<Inhibitor> inh;
  {
    std::lock_guard<std::mutex> g(mu_);
    inh = std::move(running_);
    running_.reset();
    if (inh) inh->set(inh->stop);
  }
  if (inh) inh->awaitFlag(inh->done);
}

namespace {

SleepInhibitorSlot& processSlot() {
  // Never destroyed: a worker may still hold the request while the process
  // ends.
  static SleepInhibitorSlot* slot = new SleepInhibitorSlot(setSystemAwake);
  return *slot;
}

}  // namespace

Error inhibitSleep() {
  return processSlot().inhibit();
}

void allowSleep() {
  processSlot().allow();
}

}  // namespace bv
