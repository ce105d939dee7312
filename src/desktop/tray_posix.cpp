#include "desktop/tray.h"

namespace bv {

// There is no notification area here: the agent just runs until it is
// stopped by a signal.
void runTray(Application&, const Context& ctx, const CancelFunc&) {
  Event never;
  never.wait(ctx);
}

}  // namespace bv
