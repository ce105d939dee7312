/*
 * Assigns TZ, an empty value removing it, then has _tzset read it.
 */
#include <stdlib.h>
#include <time.h>

#include <string>

#include "schedule/local_zone.h"

namespace bv::stest {

void setLocalZone(const char* tz) {
  std::string assignment = std::string("TZ=") + tz;
  _putenv(assignment.c_str());
  _tzset();
}

}  // namespace bv::stest
