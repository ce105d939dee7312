#include "desktop/tray.h"

namespace bv {

// The notification-area icon is not built yet: until it is, the agent runs
// until a console control event (or the end of the process) stops it, as on
// the other platforms.
void runTray(Application&, const Context& ctx, const CancelFunc&) {
  Event never;
  never.wait(ctx);
}

}  // namespace bv
