// The Linux stand-in for the named pipe: a Unix stream socket in the user's
// runtime folder ($XDG_RUNTIME_DIR, else a private folder of the user under
// /tmp), mode 0600, named after the login session. The agent keeps one
// listening socket for its run and serves its clients one at a time (others
// wait in the backlog). Waits poll the socket together with an eventfd, the
// stop event, on the monotonic clock.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"
#include "base/fs.h"
#include "base/monotonic_clock.h"
#include "base/strings.h"
#include "desktop/activation_pipe.h"
#include "desktop/activation_pipe_io.h"

namespace bv {

namespace pipeio {

namespace {

Error sysError(std::string_view op, const std::string& what, int errnum) {
  return Error::make(std::string(op) + " " + what + ": " + std::strerror(errnum));
}

class PosixStop : public StopEvent {
 public:
  explicit PosixStop(UniqueFd fd) : fd_(std::move(fd)) {}
  void signal() override {
    uint64_t one = 1;
    // The counter only grows: the event stays signalled.
    ssize_t n = ::write(fd_.get(), &one, sizeof one);
    (void)n;
  }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// Waits until fd is ready for `events`, the limit has passed (errTimedOut;
// none when 0 or less) or the stop event is signalled (errStopped).
Error awaitReady(int fd, short events, StopEvent* stop, Duration limit) {
  TimePoint deadline = monotonicClock().now() + limit;
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {-1, POLLIN, 0}};
    nfds_t count = 1;
    if (stop != nullptr) {
      fds[1].fd = static_cast<PosixStop*>(stop)->fd();
      count = 2;
    }
    int timeoutMs = -1;
    if (limit > Duration::zero()) {
      Duration left = deadline - monotonicClock().now();
      if (left <= Duration::zero()) return errTimedOut();
      // Rounded up, so that the wait never ends before the deadline.
      timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    int n = ::poll(fds, count, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("poll", "activation pipe", errno);
    }
    if (count == 2 && fds[1].revents != 0) return errStopped();
    if (fds[0].revents != 0) return Error();
  }
}

// The time left of a limit, never "no limit" once a limit was given.
Duration remaining(Duration limit, TimePoint deadline) {
  if (limit <= Duration::zero()) return limit;
  Duration left = deadline - monotonicClock().now();
  return left > Duration::zero() ? left : Duration(1);
}

// Reads from a connected, non-blocking socket.
Result<size_t> readSome(int fd, char* buf, size_t n, StopEvent* stop, Duration limit) {
  TimePoint deadline = monotonicClock().now() + limit;
  for (;;) {
    ssize_t got = ::recv(fd, buf, n, 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("read", "activation pipe", errno);
    if (Error err = awaitReady(fd, POLLIN, stop, remaining(limit, deadline))) return err;
  }
}

// Writes all the bytes to a connected, non-blocking socket.
Result<size_t> writeAll(int fd, std::string_view bytes, StopEvent* stop, Duration limit) {
  TimePoint deadline = monotonicClock().now() + limit;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (put >= 0) {
      done += static_cast<size_t>(put);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return sysError("write", "activation pipe", errno);
    }
    if (Error err = awaitReady(fd, POLLOUT, stop, remaining(limit, deadline))) return err;
  }
  return done;
}

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Error::make("activation pipe " + path + ": name length must be 1.." +
                       std::to_string(sizeof addr.sun_path - 1));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

Result<UniqueFd> newSocket() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return sysError("socket", "activation pipe", errno);
  return fd;
}

// The credentials of the process at the other end of a socket.
Result<ucred> peerCredentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return sysError("getsockopt", "SO_PEERCRED", errno);
  }
  return cred;
}

// The login session of a process ("/proc/<pid>/sessionid"); 4294967295, the
// value of a process outside any login, counts as a session like another.
Result<std::string> sessionOf(const std::string& pid) {
  auto [text, err] = fs::readFile("/proc/" + pid + "/sessionid");
  if (err) return err;
  return std::string(trimSpace(text));
}

class PosixServerEnd : public ServerEnd {
 public:
  PosixServerEnd(std::string path, sockaddr_un addr) : path_(std::move(path)), addr_(addr) {}
  ~PosixServerEnd() override {
    if (!listener_) return;
    // The name goes with the server, unless something else has taken it.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      ::unlink(path_.c_str());
    }
  }

  Error create() override {
    if (listener_) return Error();  // kept for the run
    auto [fd, err] = newSocket();
    if (err) return err;
    if (Error berr = bindFirst(fd.get())) return berr;
    struct stat st {};
    if (::chmod(path_.c_str(), 0600) != 0 || ::lstat(path_.c_str(), &st) != 0) {
      Error cerr = sysError("chmod", path_, errno);
      ::unlink(path_.c_str());
      return cerr;
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    if (::listen(fd.get(), 4) != 0) {
      Error lerr = sysError("listen", path_, errno);
      ::unlink(path_.c_str());
      return lerr;
    }
    listener_ = std::move(fd);
    return Error();
  }

  Error connect(StopEvent& stop) override {
    for (;;) {
      conn_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (conn_) return Error();
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("accept", path_, errno);
      if (Error err = awaitReady(listener_.get(), POLLIN, &stop, Duration::zero())) return err;
    }
  }

  Error checkClientSession() override {
    auto [cred, err] = peerCredentials(conn_.get());
    if (err) return err;
    if (cred.uid != ::geteuid()) return otherSessionError();
    auto [theirs, theirErr] = sessionOf(std::to_string(cred.pid));
    if (theirErr) return theirErr;
    auto [ours, ourErr] = currentSessionId();
    if (ourErr) return ourErr;
    if (theirs != ours) return otherSessionError();
    return Error();
  }

  Result<size_t> read(char* buf, size_t n, StopEvent* stop, Duration limit) override {
    return readSome(conn_.get(), buf, n, stop, limit);
  }
  Result<size_t> write(std::string_view bytes, StopEvent* stop, Duration limit) override {
    return writeAll(conn_.get(), bytes, stop, limit);
  }
  void disconnect() override { conn_.reset(); }

 private:
  // Binds the name only while no other server has it: a socket that answers
  // (or is too busy to) belongs to a live server and is left alone. A socket
  // file that refuses connections (its agent died) is removed and bound
  // again.
  Error bindFirst(int fd) {
    const auto* sa = reinterpret_cast<const sockaddr*>(&addr_);
    for (int attempt = 0;; ++attempt) {
      if (::bind(fd, sa, sizeof addr_) == 0) return Error();
      int bindErr = errno;
      if (bindErr != EADDRINUSE || attempt > 0) return sysError("bind", path_, bindErr);
      struct stat st {};
      if (::lstat(path_.c_str(), &st) != 0) continue;  // gone meanwhile
      if (!S_ISSOCK(st.st_mode)) return sysError("bind", path_, bindErr);
      auto [probe, err] = newSocket();
      if (err) return err;
      if (::connect(probe.get(), sa, sizeof addr_) == 0 || errno != ECONNREFUSED) {
        return sysError("bind", path_, bindErr);  // served, or busy serving
      }
      if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return sysError("remove", path_, errno);
    }
  }

  std::string path_;
  sockaddr_un addr_;
  UniqueFd listener_;
  UniqueFd conn_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

class PosixClientEnd : public ClientEnd {
 public:
  explicit PosixClientEnd(UniqueFd fd) : fd_(std::move(fd)) {}

  Result<std::string> serverExecutable() override {
    auto [cred, err] = peerCredentials(fd_.get());
    if (err) return err;
    std::string link = "/proc/" + std::to_string(cred.pid) + "/exe";
    char buf[4096];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n < 0 || static_cast<size_t>(n) == sizeof buf) {
      return errorw("PC 열기 요청 대상 확인 실패: %w",
                    sysError("readlink", link, n < 0 ? errno : ENAMETOOLONG));
    }
    return std::string(buf, static_cast<size_t>(n));
  }

  Result<size_t> read(char* buf, size_t n, StopEvent* stop, Duration limit) override {
    return readSome(fd_.get(), buf, n, stop, limit);
  }
  Result<size_t> write(std::string_view bytes, StopEvent* stop, Duration limit) override {
    return writeAll(fd_.get(), bytes, stop, limit);
  }

 private:
  UniqueFd fd_;
};

// The user's runtime folder: $XDG_RUNTIME_DIR, else /tmp/bellvane-pc-<uid>,
// made private to the user and checked to be theirs alone.
Result<std::string> runtimeDir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  std::string dir = "/tmp/bellvane-pc-" + std::to_string(::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir", dir, errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return sysError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return Error::make("activation pipe folder " + dir +
                       " is not a folder of this user alone (owner, or writable by others)");
  }
  return dir;
}

}  // namespace

Result<std::unique_ptr<StopEvent>> newStopEvent() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return sysError("eventfd", "activation pipe", errno);
  return std::unique_ptr<StopEvent>(std::make_unique<PosixStop>(std::move(fd)));
}

Result<std::unique_ptr<ServerEnd>> newServerEnd(const std::string& name) {
  auto [addr, err] = socketAddress(name);
  if (err) return err;
  return std::unique_ptr<ServerEnd>(std::make_unique<PosixServerEnd>(name, addr));
}

Result<std::unique_ptr<ClientEnd>> openClientEnd(const std::string& name) {
  auto [addr, err] = socketAddress(name);
  if (err) return err;
  auto [fd, sockErr] = newSocket();
  if (sockErr) return sockErr;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int code = errno;
    // Not there, left by an agent that ended, or its backlog full.
    if (code == ENOENT || code == ECONNREFUSED || code == EAGAIN) {
      return wrap("connect " + name, errAbsent());
    }
    return sysError("connect", name, code);
  }
  return std::unique_ptr<ClientEnd>(std::make_unique<PosixClientEnd>(std::move(fd)));
}

bool sameProgramPath(const std::string& a, const std::string& b) {
  return equalFoldAscii(fs::cleanPath(a), fs::cleanPath(b));
}

Result<std::string> currentSessionId() {
  return sessionOf("self");
}

}  // namespace pipeio

Result<std::string> activationPipePath(const std::string& base) {
  auto [dir, err] = pipeio::runtimeDir();
  if (err) return err;
  return fs::joinPath(dir, base);
}

}  // namespace bv
