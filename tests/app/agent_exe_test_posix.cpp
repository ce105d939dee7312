// The real executable, started the way a user starts it. The agent's
// single-instance lock is machine-wide: these tests never run at the same
// time as each other (see the test CMake file).
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/agent_log.h"
#include "app/instance.h"
#include "app/setup_fixture.h"
#include "base/fs.h"
#include "config/config.h"
#include "desktop/activation_pipe.h"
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

  // The link stands alone: anything with it is a malformed command line.
  ProcessResult combined = bvtest::run(kAgent, {"--protocol", "bellvanepc://open", "--setup"});
  EXPECT_EQ(combined.exitCode, 2);
  EXPECT_NE(combined.err.find("-protocol takes the link alone"), std::string::npos) << combined.err;

  ProcessResult badLink = bvtest::run(kAgent, {"--protocol", "bellvanepc://close"});
  EXPECT_EQ(badLink.exitCode, 1);
  EXPECT_NE(badLink.err.find("지원하지 않는 BELLVANE PC 링크입니다."), std::string::npos);
}

// A start that cannot go on ends with its message (the box on Windows) and
// exit code 1, never through an uncaught error, and leaves nothing behind
// that would make the next start fail the same way.
TEST(AgentExecutable, RefusedStartsEndWithTheirMessageAndWriteNothing) {
  bvtest::TempDir dir;
  bvtest::writeAll(dir.file("plain-file"), "x");
  const std::string longName(300, 'n');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* cause;
  } cases[] = {
      {"port beyond 65535",
       {"--config", dir.file("config.dpapi"), "--server", "https://localhost:99999999999"},
       "enter an HTTPS server origin"},
      {"folder name of 300 bytes",
       {"--config", fs::joinPath(dir.file(longName), "config.dpapi"), "--server", kServer},
       "nnnnnnnnnnnnnnnnnnnn"},
      {"a file where a folder must be",
       {"--config", dir.file("plain-file/sub/config.dpapi"), "--server", kServer},
       "plain-file"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ProcessResult r = bvtest::run(kAgent, tc.args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("BELLVANE PC could not start"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(tc.cause), std::string::npos) << r.err;
  }
  auto [entries, err] = fs::listDir(dir.path());
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "plain-file");
}

// At the default location (beside the executable) a start whose
// configuration is in place does not look for the per-user legacy file: a
// user whose per-user folder cannot be named (here a relative
// $XDG_CONFIG_HOME, which the lookup refuses) still starts.
TEST(AgentExecutable, AConfiguredStartDoesNotLookForTheLegacyFile) {
  bvtest::TempDir dir;
  std::string agentCopy = dir.file("bellvane-pc");
  std::error_code ec;
  std::filesystem::copy_file(kAgent, agentCopy, ec);
  ASSERT_FALSE(ec) << ec.message();
  bvtest::TempDir userConfig;
  {
    Child first(agentCopy, {"--server", kServer}, {"XDG_CONFIG_HOME=" + userConfig.path()});
    awaitStarted(first, dir.path());
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait().exitCode, 0);
  }
  ASSERT_TRUE(bvtest::exists(dir.file("config.dpapi")));
  std::filesystem::remove_all(dir.file("data"));
  Child again(agentCopy, {}, {"XDG_CONFIG_HOME=relative/config"});
  awaitStarted(again, dir.path());
  again.signal(SIGTERM);
  ProcessResult end = again.wait();
  EXPECT_EQ(end.exitCode, 0) << end.err;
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
    // The log file in the data folder follows the run, without the secret.
    std::string log = awaitInLog(agent, dir.file("data"), "PC bootstrap connection failed");
    EXPECT_EQ(log.find(cfg.token), std::string::npos);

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

// A second start with the link hands it to the running agent over the
// activation pipe and ends with 0; the agent goes on and still ends cleanly.
TEST(AgentExecutable, ASecondStartWithTheLinkHandsItOver) {
  bvtest::TempDir dir;
  Child agent(kAgent, {"--config", dir.file("config.dpapi"), "--server", kServer});
  awaitStarted(agent, dir.path());
  ProcessResult second = bvtest::run(kAgent, {"--protocol", "bellvanepc://open"});
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.err, "");
  // A link with a configuration of its own (a launcher that passed on a
  // crafted link) is a malformed command line: nothing is handed over and
  // the other configuration is never made.
  ProcessResult crafted =
      bvtest::run(kAgent, {"--protocol", "bellvanepc://open", "--config", dir.file("other.dpapi")});
  EXPECT_EQ(crafted.exitCode, 2) << crafted.err;
  EXPECT_NE(crafted.err.find("-protocol takes the link alone"), std::string::npos) << crafted.err;
  EXPECT_FALSE(bvtest::exists(dir.file("other.dpapi")));
  EXPECT_TRUE(agent.running());
  agent.signal(SIGTERM);
  ProcessResult end = agent.wait();
  EXPECT_EQ(end.exitCode, 0) << end.err;
  EXPECT_EQ(end.err.find("rejected PC activation request"), std::string::npos) << end.err;
  EXPECT_EQ(end.err.find("PC 열기 요청 수신 채널 오류"), std::string::npos) << end.err;
}

// Another program holding the activation pipe's name when the agent starts
// does not cost the agent its pipe for the run: it logs that once, tries
// again every few seconds and serves the second start once the name is
// free (the other program was killed; its socket file stays behind).
TEST(AgentExecutable, APipeNameHeldAtTheStartIsServedOnceFree) {
  auto [name, nerr] = activationPipeName();
  ASSERT_FALSE(nerr) << nerr.message();
  Child rival(BV_TEST_HELPER_EXE, {"activation-take", name, "0"});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (rival.outSoFar() != "taken\n") {
    ASSERT_TRUE(rival.running()) << rival.outSoFar() << rival.errSoFar();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bvtest::TempDir dir;
  Child agent(kAgent, {"--config", dir.file("config.dpapi"), "--server", kServer});
  awaitStarted(agent, dir.path());
  while (agent.errSoFar().find("activation pipe unavailable: ") == std::string::npos) {
    ASSERT_TRUE(agent.running()) << agent.errSoFar();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << agent.errSoFar();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  rival.kill();
  rival.wait();

  ProcessResult second = bvtest::run(kAgent, {"--protocol", "bellvanepc://open"});
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_TRUE(agent.running());
  agent.signal(SIGTERM);
  ProcessResult end = agent.wait();
  EXPECT_EQ(end.exitCode, 0) << end.err;
  EXPECT_NE(end.err.find("activation pipe: serving again"), std::string::npos) << end.err;
  EXPECT_EQ(end.err.find("activation pipe unavailable: "),
            end.err.rfind("activation pipe unavailable: "))
      << end.err;
  EXPECT_EQ(end.err.find("PC 열기 요청 수신 채널 오류"), std::string::npos) << end.err;
}

// When the lock is held but nobody serves the pipe, the second start keeps
// trying for 15 seconds and then ends with the open-request failure.
TEST(AgentExecutable, ASecondStartThatReachesNobodyShowsTheOpenRequestFailure) {
  Child holder(BV_TEST_HELPER_EXE, {"instance-hold", kInstanceMutexName});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (holder.outSoFar() != "held\n") {
    ASSERT_TRUE(holder.running()) << holder.errSoFar();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto start = std::chrono::steady_clock::now();
  ProcessResult second = bvtest::run(kAgent, {"--protocol", "bellvanepc://open"});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.err.find("BELLVANE PC 화면을 열지 못했습니다."), std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find("실행 중인 BELLVANE PC에 요청을 전달하지 못했습니다."),
            std::string::npos)
      << second.err;
  holder.kill();
}

// Setup mode as a technician starts it: the page's address in the log, the
// opener started with it (a recording stand-in for xdg-open comes first in
// PATH, so no browser opens), and the process ends with exit code 0 once
// the form is saved.
TEST(AgentExecutable, SetupModeServesThePageUntilItIsSaved) {
  bvtest::TempDir dir;
  std::string config = dir.file("config.dpapi");
  std::string opened = dir.file("opened");
  bvtest::writeAll(dir.file("xdg-open"), "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened +
                                             ".tmp'\nmv '" + opened + ".tmp' '" + opened + "'\n");
  ASSERT_EQ(chmod(dir.file("xdg-open").c_str(), 0755), 0);
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);
  Child agent(kAgent, {"--config", config, "--server", kServer, "--setup"});
  setenv("PATH", oldPath.c_str(), 1);

  const std::string marker = "setup: page at http://127.0.0.1:";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string log = agent.errSoFar();
  while (log.find(marker) == std::string::npos ||
         log.find('\n', log.find(marker)) == std::string::npos) {
    ASSERT_TRUE(agent.running()) << log;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no page address in the log: " << log;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = agent.errSoFar();
  }
  size_t at = log.find(marker) + marker.size();
  int port = std::stoi(log.substr(at, log.find('\n', at) - at));
  for (int i = 0; i < 500 && !bvtest::exists(opened); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(bvtest::exists(opened) ? bvtest::readAll(opened) : "(not run)",
            "http://127.0.0.1:" + std::to_string(port));

  auto [before, loadErr] = loadConfig(config);
  ASSERT_FALSE(loadErr) << loadErr.message();
  std::string csrf = tokenOf(bvtest::loopbackRequest(port, "GET", "/").body);
  LoopbackReply saved = bvtest::loopbackRequest(
      port, "POST", "/", form({{"csrf", csrf}, {"server_url", "https://127.0.0.1:2/"}}));
  EXPECT_EQ(saved.status, 200) << saved.error << saved.body;
  ProcessResult end = agent.wait();
  EXPECT_EQ(end.exitCode, 0) << end.err;
  auto [after, afterErr] = loadConfig(config);
  ASSERT_FALSE(afterErr) << afterErr.message();
  EXPECT_EQ(after.serverURL, "https://127.0.0.1:2");
  EXPECT_EQ(after.agentID, before.agentID);
  EXPECT_EQ(after.token, before.token);
}

}  // namespace
}  // namespace bv
