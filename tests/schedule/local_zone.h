// Sets the test process's own time zone (the TZ variable), as a PC outside
// Korea would have it.
#pragma once

namespace bv::stest {

// tz in the POSIX form both platforms read, e.g. "EST5"; empty restores
// the system's zone.
void setLocalZone(const char* tz);

}  // namespace bv::stest
