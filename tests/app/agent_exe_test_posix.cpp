// The real executable, started the way a user starts it. The agent's
// single-instance lock is machine-wide: these tests never run at the same
// time as each other (see the test CMake file).
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "config/config.h"
#include "gtest/gtest.h"
#include "support/servers.h"
#include "support/tempdir.h"

namespace bv {
namespace {

using bvtest::Child;
using bvtest::ProcessResult;

const std::string kAgent = BV_AGENT_EXE;
const std::string kServer = bvtest::kClosedServer;

// Waits until the running agent has written its configuration and folders.
void awaitStarted(Child& agent, const std::string& dir) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::isDir(fs::joinPath(dir, "data/media/WhiteNoise"))) {
    ASSERT_TRUE(agent.running()) << agent.errSoFar();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "agent did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(AgentExecutable, CommandLineModes) {
  bvtest::TempDir dir;
  std::string config = dir.file("config.dpapi");

  ProcessResult help = bvtest::run(kAgent, {"-h"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.err.find("configuration file"), std::string::npos) << help.err;

  ProcessResult unknown = bvtest::run(kAgent, {"--config", config, "--bogus"});
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_NE(unknown.err.find("flag provided but not defined: -bogus"), std::string::npos);
  EXPECT_FALSE(bvtest::exists(config));

  ProcessResult http = bvtest::run(kAgent, {"--config", config, "--server", "http://127.0.0.1:1"});
  EXPECT_EQ(http.exitCode, 1);
  EXPECT_NE(http.err.find("enter an HTTPS server origin"), std::string::npos) << http.err;
  EXPECT_NE(http.err.find("BELLVANE PC could not start"), std::string::npos) << http.err;
  EXPECT_FALSE(bvtest::exists(config));
  EXPECT_FALSE(bvtest::exists(dir.file("data")));

  ProcessResult combined = bvtest::run(kAgent, {"--protocol", "bellvanepc://open", "--setup"});
  EXPECT_EQ(combined.exitCode, 1);
  EXPECT_NE(combined.err.find("BELLVANE PC 화면을 열지 못했습니다."), std::string::npos)
      << combined.err;

  ProcessResult badLink = bvtest::run(kAgent, {"--protocol", "bellvanepc://close"});
  EXPECT_EQ(badLink.exitCode, 1);
  EXPECT_NE(badLink.err.find("지원하지 않는 BELLVANE PC 링크입니다."), std::string::npos);
}

TEST(AgentExecutable, RunsOnceAndStopsOnSignals) {
  bvtest::TempDir dir;
  std::string config = dir.file("config.dpapi");
  {
    // A relative --config is taken from the working folder.
    Child agent(kAgent, {"--config", "config.dpapi", "--server", kServer + "/"}, {}, dir.path());
    awaitStarted(agent, dir.path());
    auto [cfg, err] = loadConfig(config);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(cfg.serverURL, kServer);
    EXPECT_TRUE(cfg.standalone);
    EXPECT_FALSE(cfg.active);
    EXPECT_EQ(cfg.agentID.size(), 64u);
    std::string firstBytes = bvtest::readAll(config);

    // A second start ends at once and silently, whatever it is given.
    ProcessResult second =
        bvtest::run(kAgent, {"--config", config, "--server", "http://127.0.0.1:1"});
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(second.err, "");
    EXPECT_TRUE(agent.running());
    EXPECT_EQ(bvtest::readAll(config), firstBytes);

    agent.signal(SIGTERM);
    ProcessResult end = agent.wait();
    EXPECT_EQ(end.exitCode, 0) << end.err;
  }
  {
    // The next start keeps the identity; --server is refused now.
    ProcessResult again = bvtest::run(kAgent, {"--config", config, "--server", kServer});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("--server is only allowed before the first configuration"),
              std::string::npos)
        << again.err;

    // The folders are made again at every start; their return shows this
    // start is up.
    std::filesystem::remove_all(dir.file("data"));
    Child agent(kAgent, {"--config", config});
    awaitStarted(agent, dir.path());
    agent.signal(SIGINT);
    ProcessResult end = agent.wait();
    EXPECT_EQ(end.exitCode, 0) << end.err;
  }
}

}  // namespace
}  // namespace bv
