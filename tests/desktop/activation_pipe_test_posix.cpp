// The Linux stand-in for the named pipe: a socket file of the user's, which
// a dead agent may leave behind.
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/fs.h"
#include "desktop/activation_pipe.h"
#include "desktop/activation_pipe_io.h"
#include "desktop/activation_pipe_support.h"
#include "gtest/gtest.h"
#include "support/tempdir.h"

namespace bv {
namespace {

using namespace std::chrono_literals;

const std::string kForwarder = BV_TEST_HELPER_EXE;

// Leaves a socket file at `path` as an agent that died would: bound, never
// removed, nobody listening.
void leaveDeadSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);
}

TEST(ActivationPipePosix, ASocketFileLeftByADeadAgentIsReplaced) {
  std::string name = bvtest::testPipeName();
  leaveDeadSocket(name);
  // Meanwhile a client finds nobody there and keeps trying.
  EXPECT_EQ(forwardActivationNamed(name, ActivationKind::kProtocol, 300ms)
                .message()
                .rfind("실행 중인 BELLVANE PC에 요청을 전달하지 못했습니다", 0),
            0u);
  {
    bvtest::PipeServerThread server(name);
    EXPECT_FALSE(forwardActivationNamed(name, ActivationKind::kProtocol, 5s));
    EXPECT_EQ(server.servedKinds(), std::vector<ActivationKind>({ActivationKind::kProtocol}));
  }
  // The server takes its name with it.
  EXPECT_FALSE(bvtest::exists(name));

  // Something else than a socket at the name is never removed: the server
  // cannot have the name and says so.
  bvtest::writeAll(name, "not a socket");
  {
    bvtest::PipeServerThread server(name);
    std::vector<std::string> told = server.awaitUnavailable(1);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told[0], "activation pipe unavailable: bind " + name + ": Address already in use");
    Error err = server.stop();
    EXPECT_FALSE(err) << err.message();
  }
  EXPECT_EQ(bvtest::readAll(name), "not a socket");
  ::unlink(name.c_str());
}

TEST(ActivationPipePosix, TheSocketIsTheUsersAlone) {
  std::string name = bvtest::testPipeName();
  auto [end, err] = pipeio::newServerEnd(name);
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(end->create());
  struct stat st {};
  ASSERT_EQ(::lstat(name.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::stat(fs::dirName(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 022, 0u);
}

// Without $XDG_RUNTIME_DIR the pipe lies in a folder of the user's own under
// /tmp, made private.
TEST(ActivationPipePosix, WithoutAnXdgFolderAPrivateOneIsMade) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::string savedValue = saved != nullptr ? saved : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  auto [name, err] = activationPipePath("x");
  if (saved != nullptr) ::setenv("XDG_RUNTIME_DIR", savedValue.c_str(), 1);
  ASSERT_FALSE(err) << err.message();
  std::string dir = "/tmp/bellvane-pc-" + std::to_string(::geteuid());
  EXPECT_EQ(name, dir + "/x");
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  bvtest::TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  auto [inRuntime, rerr] = activationPipePath("x");
  if (saved != nullptr) {
    ::setenv("XDG_RUNTIME_DIR", savedValue.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ASSERT_FALSE(rerr);
  EXPECT_EQ(inRuntime, runtime.path() + "/x");
}

TEST(ActivationPipePosix, AClientThatClosesAtOnceIsRefusedAsEmpty) {
  std::string name = bvtest::testPipeName();
  auto [end, err] = pipeio::newServerEnd(name);
  ASSERT_FALSE(err) << err.message();
  auto [stop, serr] = pipeio::newStopEvent();
  ASSERT_FALSE(serr);
  ASSERT_FALSE(end->create());
  auto client = bvtest::sendRaw(name, "");
  ASSERT_NE(client, nullptr);
  client.reset();
  auto [kind, refusal] = serveActivationConnection(*end, *stop, 2s);
  EXPECT_EQ(refusal.message(), "PC 열기 요청이 비어 있습니다");
}

// Another user's second start cannot reach the agent: the socket and its
// folder admit nobody else.
TEST(ActivationPipePosix, AnotherUsersClientIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  std::string name = bvtest::testPipeName();
  bvtest::PipeServerThread server(name);
  ASSERT_FALSE(forwardActivationNamed(name, ActivationKind::kProtocol, 5s));  // the user's own
  bvtest::ProcessResult other =
      bvtest::run(kForwarder, {"activation-forward-as", std::to_string(nobody->pw_uid), name});
  EXPECT_EQ(other.exitCode, 1) << other.err;
  EXPECT_NE(other.err.find("실행 중인 BELLVANE PC에 연결하지 못했습니다: "), std::string::npos)
      << other.err;
  EXPECT_EQ(server.servedKinds(), std::vector<ActivationKind>({ActivationKind::kProtocol}));
}

}  // namespace
}  // namespace bv
