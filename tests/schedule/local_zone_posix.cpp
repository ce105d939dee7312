/*
 * Unsets or replaces TZ, then tzset makes local-time functions follow it.
 */
#include <cstdlib>
#include <ctime>

#include "schedule/local_zone.h"

namespace bv::stest {

void setLocalZone(const char* tz) {
  if (*tz == '\0') {
    unsetenv("TZ");
  } else {
    setenv("TZ", tz, 1);
  }
  tzset();
}

}  // namespace bv::stest
