// Linux has no clipboard that the agent owns (there is no tray either): the
// stand-in keeps the copied text inside the process, where the copy item's
// tests read it back.
#include <mutex>

#include "desktop/clipboard.h"

namespace bv {

namespace {

std::mutex clipboardMu;
std::string clipboard;

}  // namespace

Error writeClipboardText(std::string_view text) {
  std::lock_guard<std::mutex> g(clipboardMu);
  clipboard = std::string(text);
  return Error();
}

Result<std::string> readClipboardText() {
  std::lock_guard<std::mutex> g(clipboardMu);
  return {clipboard, Error()};
}

}  // namespace bv
