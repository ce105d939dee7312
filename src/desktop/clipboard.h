// The clipboard, with the one thing the agent puts there: its device number.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace bv {

// Copies a device number to the clipboard; anything else is refused with
// "invalid PC device number" before the clipboard is touched.
Error copyDeviceNumber(std::string_view text);

// The platform's clipboard, as copyDeviceNumber uses it.
Error writeClipboardText(std::string_view text);
Result<std::string> readClipboardText();

}  // namespace bv
