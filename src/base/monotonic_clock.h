// The clock of deadlines, tickers and retry waits: it counts the time that
// has passed since some start and never follows the time of day, so setting
// the PC's clock back or forward neither stops a ticker nor stretches or
// cuts a time-out. Its time points are no times of day: nothing formats or
// stores them (the time of day comes from systemClock() or an application's
// clock).
#pragma once

#include "base/context.h"

namespace bv {

Clock& monotonicClock();

}  // namespace bv
