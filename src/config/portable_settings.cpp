#include "config/portable_settings.h"

namespace bv {

Result<Config> loadPortableSettings(const Config& c) {
  return {c, Error()};
}

Error savePortableSettings(const Config&) {
  return Error();
}

}  // namespace bv
