// The name is held as an abstract Unix-domain socket address: binding it
// fails with EADDRINUSE while another process has it bound, and the kernel
// frees it when that process ends, however it ends.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "app/instance.h"

namespace bv {

namespace {

Error socketError(const std::string& op, const std::string& name, int errnum) {
  return Error::make("instance " + name + ": " + op + ": " + std::strerror(errnum));
}

}  // namespace

Result<Instance> acquireNamedInstance(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract namespace: a leading NUL byte, then the name (not NUL-terminated).
  if (name.empty() || name.size() + 1 > sizeof(addr.sun_path)) {
    return Error::make("instance " + name + ": name length must be 1.." +
                       std::to_string(sizeof(addr.sun_path) - 1));
  }
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return socketError("socket", name, errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EADDRINUSE) return {Instance{}, Error()};
    return socketError("bind", name, e);
  }

  auto held = std::make_shared<std::atomic<int>>(fd);
  Instance inst;
  inst.acquired = true;
  inst.release = [held] {
    int f = held->exchange(-1);
    if (f >= 0) ::close(f);
  };
  return {std::move(inst), Error()};
}

}  // namespace bv
