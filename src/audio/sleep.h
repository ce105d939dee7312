// Keeps the PC awake while the agent runs. The request to the system belongs
// to the thread that makes it, so a dedicated worker makes it, holds it and
// withdraws it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace bv {

// Starts holding the system awake; does nothing and succeeds when a worker
// already holds it.
Error inhibitSleep();
// Withdraws the request and returns once the worker has ended; does nothing
// when none is running.
void allowSleep();

enum class AwakeRequest {
  kHold,     // ask the system to stay awake (a refusal is the error)
  kRelease,  // withdraw the request
};

// The platform call, made on the worker's own thread. sleep_posix.cpp and
// sleep_windows.cpp implement it.
Error setSystemAwake(AwakeRequest request);
// Whether this process currently holds the system awake through
// setSystemAwake.
bool systemAwakeHeld();

// The worker's lifecycle over a swappable platform call; inhibitSleep and
// allowSleep use one process-wide instance over setSystemAwake. The worker
// runs inside the catch boundary: a platform call that throws is the error
// of the request (or is logged, for the withdrawal), and the slot is free
// for the next request either way.
class SleepInhibitorSlot {
 public:
  using PlatformCall = std::function<Error(AwakeRequest)>;
  explicit SleepInhibitorSlot(PlatformCall call);
  ~SleepInhibitorSlot();
  SleepInhibitorSlot(const SleepInhibitorSlot&) = delete;
  SleepInhibitorSlot& operator=(const SleepInhibitorSlot&) = delete;

  Error inhibit();
  void allow();

  struct Inhibitor;

 private:
  PlatformCall call_;
  std::mutex mu_;
  std::shared_ptr<Inhibitor> running_;
};

}  // namespace bv
