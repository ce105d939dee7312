// The notification-area icon and its menu.
#pragma once

#include "base/context.h"

namespace bv {

class Application;

// Runs the tray on the calling thread until the user quits (then `quit` is
// called) or ctx ends.
void runTray(Application& app, const Context& ctx, const CancelFunc& quit);

}  // namespace bv
