// Holds the system awake with SetThreadExecutionState: a continuous request
// that belongs to the calling thread until that thread withdraws it.
#include <windows.h>

#include <atomic>

#include "audio/sleep.h"
#include "base/wintext.h"

namespace bv {

namespace {
std::atomic<bool> held{false};
}  // namespace

Error setSystemAwake(AwakeRequest request) {
  bool hold = request == AwakeRequest::kHold;
  EXECUTION_STATE flags = hold ? (ES_CONTINUOUS | ES_SYSTEM_REQUIRED) : ES_CONTINUOUS;
  if (::SetThreadExecutionState(flags) == 0) {
    if (!hold) return Error();  // a withdrawal that fails leaves nothing to undo
    return errorw("SetThreadExecutionState failed: %w", win::codeError(::GetLastError()));
  }
  held.store(hold);
  return Error();
}

bool systemAwakeHeld() {
  return held.load();
}

}  // namespace bv
