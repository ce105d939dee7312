#include "update/updater.h"

namespace bv {

Error applyUpdate(const std::vector<std::string>&) {
  return Error::make("applying updates is not available in this version");
}

}  // namespace bv
