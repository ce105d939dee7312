#include "audio/sleep.h"

namespace bv {

Error inhibitSleep() {
  return Error();
}
void allowSleep() {}

}  // namespace bv
