// A native error message for the user, for failures that end the process
// before (or outside of) the tray.
#pragma once

#include <string>

namespace bv {

// Shows an error box with the title and text and returns when the user has
// closed it. Where there is no native box, the message goes to the standard
// error stream instead and the call returns at once.
void showNativeError(const std::string& title, const std::string& text);

}  // namespace bv
