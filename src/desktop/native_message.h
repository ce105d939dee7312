// A native error message for the user, for failures that end the process
// before (or outside of) the tray.
#pragma once

#include <string>

namespace bv {

// Shows an error box with the title and text and returns when the user has
// closed it. Where there is no native box, the message goes to the standard
// error stream instead and the call returns at once.
void showNativeError(const std::string& title, const std::string& text);

// Closes the boxes that showNativeError shows at the moment, so that the
// threads waiting on them can end (the agent is stopping); returns once
// they have all returned, or after about two seconds. Boxes asked for while
// it runs are not shown.
void closeNativeErrors();

}  // namespace bv
