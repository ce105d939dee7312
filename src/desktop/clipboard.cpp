/*
 * Checks text with isDeviceNumber, then passes back the platform clipboard write's result
 * unchanged.
 */
#include "desktop/clipboard.h"

#include "config/config.h"

namespace bv {

Error copyDeviceNumber(std::string_view text) {
  if (!isDeviceNumber(text)) return Error::make("invalid PC device number");
  return writeClipboardText(text);
}

}  // namespace bv
