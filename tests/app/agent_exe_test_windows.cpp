// The real executable on Windows, started the way a user starts it: a
// windowed program whose start-up failures end in a message box, which the
// test finds by its title and closes. The agent's single-instance mutex is
// machine-wide: these tests never run at the same time as other tests that
// start the agent (see the test CMake file).
#include <windows.h>
// windows.h first
#include <dpapi.h>

#include <chrono>
#include <thread>

#include "app/agent_windows.h"
#include "base/fs.h"
#include "base/wintext.h"
#include "config/config.h"
#include "config/machine_id.h"
#include "config/shared_config.h"
#include "desktop/tray.h"
#include "desktop/tray_windows.h"
#include "gtest/gtest.h"
#include "support/servers.h"
#include "support/tempdir.h"

namespace bv {
namespace {

using bvtest::Child;
using bvtest::ProcessResult;

constexpr wchar_t kFailureBoxTitle[] = L"BELLVANE PC could not start";
const std::string kServer = bvtest::kClosedServer;

// A copy of the agent in a folder of its own, so that its default
// configuration ("config.dpapi" beside the executable) lies in the test's
// folder.
class AgentCopy {
 public:
  AgentCopy() : exe_(dir_.file("bellvane-pc.exe")) {
    EXPECT_TRUE(::CopyFileW(win::widen(BV_AGENT_EXE).c_str(), win::widen(exe_).c_str(), FALSE))
        << win::errorText(::GetLastError());
  }
  const std::string& exe() const { return exe_; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string config() const { return dir_.file("config.dpapi"); }

 private:
  bvtest::TempDir dir_;
  std::string exe_;
};

// The texts of the window's child controls, one after the other.
std::string childTexts(HWND window) {
  std::wstring all;
  ::EnumChildWindows(
      window,
      [](HWND child, LPARAM out) -> BOOL {
        wchar_t buf[4096];
        int n = ::GetWindowTextW(child, buf, 4096);
        reinterpret_cast<std::wstring*>(out)->append(buf, static_cast<size_t>(n)).append(L"\n");
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&all));
  return win::narrow(all);
}

// Finds the start-up failure box of the agent, returns the text it shows
// and closes it with its OK button.
std::string closeFailureBox(Child& agent) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (HWND box = ::FindWindowW(nullptr, kFailureBoxTitle)) {
      std::string text = childTexts(box);
      ::PostMessageW(box, WM_COMMAND, IDOK, 0);
      return text;
    }
    if (!agent.running()) {
      ADD_FAILURE() << "agent ended without a message box: " << agent.errSoFar();
      return "";
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "no message box titled \"BELLVANE PC could not start\"";
      return "";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Opens a DPAPI blob directly; returns the plaintext and the description
// stored with it.
struct Unprotected {
  bool ok = false;
  std::string plain;
  std::string description;
};
Unprotected unprotect(const std::string& blob) {
  DATA_BLOB in{static_cast<DWORD>(blob.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
  DATA_BLOB out{};
  LPWSTR description = nullptr;
  Unprotected r;
  r.ok = ::CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr,
                              CRYPTPROTECT_UI_FORBIDDEN, &out) != FALSE;
  if (description != nullptr) {
    r.description = win::narrow(description);
    ::LocalFree(description);
  }
  if (r.ok) {
    r.plain.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::LocalFree(out.pbData);
  }
  return r;
}

TEST(AgentExecutableWindows, SingleInstanceAndAProtectedIdentityThatMustOpen) {
  AgentCopy copy;
  std::string firstBytes;
  {
    Child agent(copy.exe(), {"--server", kServer});
    ASSERT_NO_FATAL_FAILURE(awaitStarted(agent, fs::dirName(copy.config())));

    // A second start, while the first holds the mutex, ends at once and
    // silently, whatever it is given.
    firstBytes = bvtest::readAll(copy.config());
    ProcessResult second = bvtest::run(copy.exe(), {"--server", "http://127.0.0.1:1"});
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(second.err, "");
    EXPECT_TRUE(agent.running());
    EXPECT_EQ(bvtest::readAll(copy.config()), firstBytes);

    // Killed here: the tray's quit has a test of its own.
    agent.kill();
    EXPECT_TRUE(agent.wait().killed);
  }

  // The identity is a DPAPI blob that the system opens, made with the
  // agent's description; inside is the full record.
  auto [shared, derr] = decodeSharedConfigJSON(firstBytes);
  ASSERT_FALSE(derr) << derr.message();
  Unprotected opened = unprotect(shared.identity);
  ASSERT_TRUE(opened.ok) << win::errorText(::GetLastError());
  EXPECT_EQ(opened.description, "BELLVANE PC agent");
  auto [cfg, err] = loadConfig(copy.config());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(cfg.serverURL, kServer);
  EXPECT_EQ(cfg.agentID.size(), 64u);
  EXPECT_NE(opened.plain.find("\"token\":\"" + cfg.token + "\""), std::string::npos);
  EXPECT_EQ(opened.plain.find(cfg.token), opened.plain.rfind(cfg.token));
  EXPECT_EQ(shared.machineID, currentMachineID().value());

  // One flipped byte in the blob, the container otherwise intact (checksum
  // recomputed): the next start fails, shows why and keeps the file.
  shared.identity[shared.identity.size() / 2] ^= 0x01;
  shared.checksum = checksum(shared).value();
  std::string tampered = encodeSharedConfigJSON(shared);
  bvtest::writeAll(copy.config(), tampered);
  {
    Child agent(copy.exe(), {});
    std::string boxText = closeFailureBox(agent);
    ProcessResult end = agent.wait();
    EXPECT_EQ(end.exitCode, 1);
    const std::string cause = "cannot decrypt this PC's identity; credentials were not replaced: ";
    EXPECT_NE(end.err.find(cause), std::string::npos) << end.err;
    EXPECT_NE(boxText.find(cause), std::string::npos) << boxText;
  }
  EXPECT_EQ(bvtest::readAll(copy.config()), tampered);
  for (const char* suffix : {".tmp", ".bak", ".bak.tmp"}) {
    EXPECT_FALSE(bvtest::exists(copy.config() + suffix)) << suffix;
  }
}

// A start that cannot go on ends with the failure box and exit code 1 (not
// through an uncaught error, which ends a windowed program without a word)
// and leaves nothing behind that would make the next start fail the same way.
TEST(AgentExecutableWindows, RefusedStartsShowTheBoxAndWriteNothing) {
  AgentCopy copy;
  const std::string longFolder = copy.file(std::string(300, 'n'));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* cause;
  } cases[] = {
      {"port beyond 65535",
       {"--server", "https://localhost:99999999999"},
       "enter an HTTPS server origin"},
      {"folder name of 300 bytes",
       {"--config", fs::joinPath(longFolder, "config.dpapi"), "--server", kServer},
       "nnnnnnnnnnnnnnnnnnnn"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Child agent(copy.exe(), tc.args);
    std::string boxText = closeFailureBox(agent);
    ProcessResult end = agent.wait();
    EXPECT_EQ(end.exitCode, 1) << end.err;
    EXPECT_NE(boxText.find(tc.cause), std::string::npos) << boxText;
  }
  EXPECT_FALSE(bvtest::exists(copy.config()));
  EXPECT_FALSE(bvtest::exists(copy.file("data")));
  EXPECT_FALSE(bvtest::exists(longFolder));
}

TEST(AgentExecutableWindows, MalformedCommandLineAndHelp) {
  AgentCopy copy;
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* inUsage;
  } cases[] = {
      {{"--bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"--config"}, 2, "flag needs an argument: -config"},
      {{"--protocol", "bellvanepc://open", "--setup"}, 2, "-protocol takes the link alone"},
      {{"-h"}, 0, "configuration file"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args.front());
    ProcessResult r = bvtest::run(copy.exe(), tc.args);
    EXPECT_EQ(r.exitCode, tc.exitCode);
    EXPECT_NE(r.err.find(tc.inUsage), std::string::npos) << r.err;
    EXPECT_FALSE(bvtest::exists(copy.config()));
  }
}

// A windowed agent has no console: the tray's quit and the end of the
// session (which Windows tells its windows only) each end it within five
// seconds, as a normal end.
TEST(AgentExecutableWindows, TrayQuitAndSessionEndEndTheAgentWithinFiveSeconds) {
  for (bool sessionEnd : {false, true}) {
    SCOPED_TRACE(sessionEnd ? "session end" : "quit");
    AgentCopy copy;
    Child agent(copy.exe(), {"--server", kServer});
    ASSERT_NO_FATAL_FAILURE(awaitStarted(agent, fs::dirName(copy.config())));
    HWND tray = awaitTrayWindow(agent);
    ASSERT_NE(tray, nullptr) << "no tray window: " << agent.errSoFar();
    if (sessionEnd) {
      DWORD_PTR answer = 0;
      ASSERT_TRUE(::SendMessageTimeoutW(tray, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF,
                                        SMTO_ABORTIFHUNG, 5000, &answer));
      EXPECT_EQ(answer, DWORD_PTR{TRUE});
      // Returns once the agent has stopped; Windows may end it right after.
      EXPECT_TRUE(::SendMessageTimeoutW(tray, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF,
                                        SMTO_ABORTIFHUNG, 5000, &answer));
    } else {
      ASSERT_TRUE(::PostMessageW(tray, WM_COMMAND, kTrayFirstCommand + kTrayQuit, 0));
    }
    ProcessResult end = agent.wait(std::chrono::seconds(5));
    EXPECT_EQ(end.exitCode, 0) << end.err;
    EXPECT_FALSE(end.killed);
  }
}

TEST(AgentExecutableWindows, UnicodeCommandLineReachesTheAgent) {
  // The configuration path arrives as UTF-16 and is used as UTF-8 inside.
  AgentCopy copy;
  std::string folder = copy.file("설정 폴더");
  std::string config = fs::joinPath(folder, "config.dpapi");
  Child agent(copy.exe(), {"--config", config, "--server", kServer});
  ASSERT_NO_FATAL_FAILURE(awaitStarted(agent, folder));
  EXPECT_TRUE(bvtest::exists(config));
  EXPECT_FALSE(bvtest::exists(copy.config()));
  agent.kill();
}

// A second start with the link hands it to the running agent over the
// activation pipe and ends with 0, without a box.
TEST(AgentExecutableWindows, ASecondStartWithTheLinkHandsItOver) {
  AgentCopy copy;
  Child agent(copy.exe(), {"--server", kServer});
  ASSERT_NO_FATAL_FAILURE(awaitStarted(agent, fs::dirName(copy.config())));
  ProcessResult second = bvtest::run(copy.exe(), {"--protocol", "bellvanepc://open"});
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.err, "");
  // A link with a configuration of its own (a launcher that passed on a
  // crafted link) is a malformed command line, without a box: nothing is
  // handed over and the other configuration is never made.
  ProcessResult crafted = bvtest::run(
      copy.exe(), {"--protocol", "bellvanepc://open", "--config", copy.file("other.dpapi")});
  EXPECT_EQ(crafted.exitCode, 2) << crafted.err;
  EXPECT_NE(crafted.err.find("-protocol takes the link alone"), std::string::npos) << crafted.err;
  EXPECT_FALSE(bvtest::exists(copy.file("other.dpapi")));
  EXPECT_TRUE(agent.running()) << agent.errSoFar();
  EXPECT_EQ(agent.errSoFar().find("rejected PC activation request"), std::string::npos)
      << agent.errSoFar();
  EXPECT_EQ(agent.errSoFar().find("PC 열기 요청 수신 채널 오류"), std::string::npos)
      << agent.errSoFar();
  agent.kill();
  EXPECT_TRUE(agent.wait().killed);
}

}  // namespace
}  // namespace bv
