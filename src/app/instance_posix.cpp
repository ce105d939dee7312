// The name is held as an abstract Unix-domain socket address: binding it
// fails with EADDRINUSE while another process has it bound, and the kernel
// frees it when that process ends, however it ends.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "app/instance.h"
#include "base/fd.h"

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

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return socketError("socket", name, errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    if (errno == EADDRINUSE) return {Instance{}, Error()};
    return socketError("bind", name, errno);
  }

  // The name is held while the socket is open: until the release, or until
  // the last copy of the release goes.
  struct Held {
    std::mutex mu;
    UniqueFd fd;
  };
  auto held = std::make_shared<Held>();
  held->fd = std::move(fd);
  Instance inst;
  inst.acquired = true;
  inst.release = [held] {
    std::lock_guard<std::mutex> g(held->mu);
    held->fd.reset();
  };
  return {std::move(inst), Error()};
}

}  // namespace bv
