// Linux has no system-wide "in use" request that an agent could hold the way
// Windows offers one; the stand-in only records the request so that the
// lifecycle around it behaves the same.
#include <atomic>

#include "audio/sleep.h"

namespace bv {

namespace {
std::atomic<bool> held{false};
}  // namespace

Error setSystemAwake(AwakeRequest request) {
  held.store(request == AwakeRequest::kHold);
  return Error();
}

bool systemAwakeHeld() {
  return held.load();
}

}  // namespace bv
