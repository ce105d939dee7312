// Keeps the PC awake while the agent runs.
#pragma once

#include "base/error.h"

namespace bv {

Error inhibitSleep();
void allowSleep();

}  // namespace bv
