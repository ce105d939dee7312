/*
 * Accepts an open link only if the whole text is kProtocolLink, in either letter case, with at
 * most one trailing slash.
 */
#include "desktop/activation.h"

#include "base/strings.h"

namespace bv {

Error validateProtocolURL(std::string_view link) {
  if (equalFoldAscii(link, kProtocolLink) ||
      equalFoldAscii(link, std::string(kProtocolLink) + "/")) {
    return Error();
  }
  return Error::make("지원하지 않는 BELLVANE PC 링크입니다. " + std::string(kProtocolLink) +
                     " 만 사용할 수 있습니다");
}

}  // namespace bv
