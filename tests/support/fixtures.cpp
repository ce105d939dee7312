#include "support/fixtures.h"

namespace bvtest {

std::string fixture(const std::string& name) {
  // The folder lies in the build folder, so its length varies from build to
  // build; it is read from a string made at run time. Joined to a literal of
  // some lengths, GCC 12 at -O2 reports a -Warray-bounds finding inside
  // std::string that cannot happen, and a build in another folder failed.
  static const std::string dir = BV_FIXTURES_DIR;
  return dir + "/" + name;
}

}  // namespace bvtest
