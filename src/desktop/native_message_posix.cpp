#include <unistd.h>

#include <cerrno>

#include "desktop/native_message.h"

namespace bv {

void showNativeError(const std::string& title, const std::string& text) {
  // One write, so the block is not split by other threads' log lines.
  std::string block = title + ": " + text + "\n";
  size_t done = 0;
  while (done < block.size()) {
    ssize_t n = ::write(STDERR_FILENO, block.data() + done, block.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The message went to standard error: there is nothing to close.
void closeNativeErrors() {}

}  // namespace bv
