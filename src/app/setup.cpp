#include "app/setup.h"

namespace bv {

Error runSetup(const std::string&) {
  return Error::make("the setup page is not available in this version");
}

}  // namespace bv
