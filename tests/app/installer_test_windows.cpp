// The installer the Windows build makes, run the way a shop PC runs it:
// silent, with the server origin, into a folder of the test's own (here
// under Wine). What it registers is read back from the registry, the agent
// it installed starts from there and is asked to quit by the next
// installation, and the uninstaller leaves the PC's identity behind.
#include <windows.h>
// windows.h first
#include <knownfolders.h>
#include <shlobj.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "app/agent_log.h"
#include "app/agent_windows.h"
#include "base/fs.h"
#include "base/wintext.h"
#include "config/config.h"
#include "desktop/tray.h"
#include "desktop/tray_windows.h"
#include "gtest/gtest.h"
#include "support/servers.h"
#include "support/tempdir.h"

namespace bv {
namespace {

using bvtest::Child;
using bvtest::ProcessResult;

constexpr wchar_t kClassKey[] = L"Software\\Classes\\bellvanepc";
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kUninstallKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\BELLVANE PC";
const std::string kInstallerServer = bvtest::kClosedServer;

// Runs program with the arguments exactly as written (the installer's /D=
// comes last and unquoted, which no quoting rule gives) and waits for its
// end. The exit code, or -1 when it could not start or did not end.
int runAsWritten(const std::string& program, const std::string& args) {
  std::wstring app = win::widen(program);
  std::wstring line = L"\"" + app + L"\" " + win::widen(args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
    ADD_FAILURE() << "start " << program << ": " << win::errorText(::GetLastError());
    return -1;
  }
  ::CloseHandle(pi.hThread);
  DWORD code = static_cast<DWORD>(-1);
  if (::WaitForSingleObject(pi.hProcess, 120000) == WAIT_OBJECT_0) {
    ::GetExitCodeProcess(pi.hProcess, &code);
  } else {
    ADD_FAILURE() << program << " " << args << " did not end within two minutes";
    ::TerminateProcess(pi.hProcess, 1);
  }
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

// A value under HKEY_LOCAL_MACHINE in the 64-bit view: its type and bytes,
// nothing when the key or the value is missing.
struct RegValue {
  DWORD type = 0;
  std::wstring text;  // REG_SZ
  DWORD number = 0;   // REG_DWORD
};
std::optional<RegValue> machineValue(const std::wstring& key, const wchar_t* name) {
  HKEY k = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &k) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  RegValue v;
  BYTE buf[4096] = {};
  DWORD size = sizeof buf - sizeof(wchar_t);
  LSTATUS st = ::RegQueryValueExW(k, name, nullptr, &v.type, buf, &size);
  ::RegCloseKey(k);
  if (st != ERROR_SUCCESS) return std::nullopt;
  if (v.type == REG_SZ) {
    v.text.assign(reinterpret_cast<const wchar_t*>(buf), size / sizeof(wchar_t));
    while (!v.text.empty() && v.text.back() == L'\0') v.text.pop_back();
  } else if (v.type == REG_DWORD && size == sizeof(DWORD)) {
    std::memcpy(&v.number, buf, sizeof(DWORD));
  }
  return v;
}
std::string machineText(const std::wstring& key, const wchar_t* name) {
  auto v = machineValue(key, name);
  if (!v) return "<missing>";
  if (v->type != REG_SZ) return "<not REG_SZ>";
  return win::narrow(v->text);
}
bool machineKeyExists(const std::wstring& key) {
  HKEY k = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &k) !=
      ERROR_SUCCESS) {
    return false;
  }
  ::RegCloseKey(k);
  return true;
}

// The start menu folder of all users.
std::string allUsersProgramsFolder() {
  PWSTR path = nullptr;
  std::string out;
  if (::SHGetKnownFolderPath(FOLDERID_CommonPrograms, 0, nullptr, &path) == S_OK) {
    out = win::narrow(path);
  }
  ::CoTaskMemFree(path);
  return out;
}

// Whatever a failed run left registered on the machine goes at the end.
class RegistrationCleanUp {
 public:
  explicit RegistrationCleanUp(std::string menu) : menu_(std::move(menu)) {}
  ~RegistrationCleanUp() {
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kClassKey);
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kUninstallKey);
    HKEY run = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &run) ==
        ERROR_SUCCESS) {
      ::RegDeleteValueW(run, L"BELLVANE PC");
      ::RegCloseKey(run);
    }
    std::error_code ec;
    std::filesystem::remove_all(fs::toPath(menu_), ec);
  }

 private:
  std::string menu_;
};

// Asks the agent to quit through its tray and expects a normal end soon.
void quitThroughTray(Child& agent) {
  HWND tray = awaitTrayWindow(agent);
  ASSERT_NE(tray, nullptr) << "no tray window: " << agent.errSoFar();
  ASSERT_TRUE(::PostMessageW(tray, WM_COMMAND, kTrayFirstCommand + kTrayQuit, 0));
  ProcessResult end = agent.wait(std::chrono::seconds(10));
  EXPECT_EQ(end.exitCode, 0) << end.err;
  EXPECT_FALSE(end.killed);
}

TEST(InstallerWindows, InstallsUpgradesAndUninstallsKeepingTheIdentity) {
  const std::string setup = BV_INSTALLER_EXE;
  if (setup.empty()) GTEST_SKIP() << "this build makes no installer (BV_INSTALLER=OFF)";
  ASSERT_TRUE(bvtest::exists(setup)) << setup;
  const std::string built = bvtest::readAll(BV_AGENT_EXE);
  const std::string menu = fs::joinPath(allUsersProgramsFolder(), "BELLVANE PC");
  RegistrationCleanUp cleanUp(menu);

  bvtest::TempDir root;
  // A name with a space, as under Program Files.
  const std::string dir = root.file("BELLVANE PC");
  const std::string exe = fs::joinPath(dir, "bellvane-pc.exe");
  const std::string uninstaller = fs::joinPath(dir, "uninstall.exe");
  const std::string config = fs::joinPath(dir, "config.dpapi");
  const std::string originFile = fs::joinPath(dir, "server-origin.txt");

  // A server that is not https:// is refused before anything happens.
  EXPECT_EQ(runAsWritten(setup, "/S /SERVER=http://127.0.0.1:1 /D=" + dir), 2);
  EXPECT_FALSE(bvtest::exists(dir));
  EXPECT_FALSE(machineKeyExists(kUninstallKey));

  ASSERT_EQ(runAsWritten(setup, "/S /SERVER=" + kInstallerServer + " /D=" + dir), 0);
  ASSERT_TRUE(bvtest::exists(exe));
  EXPECT_EQ(bvtest::readAll(exe), built);
  EXPECT_EQ(bvtest::readAll(originFile), kInstallerServer + "\r\n");
  EXPECT_FALSE(bvtest::exists(config));

  const std::string quotedExe = "\"" + exe + "\"";
  EXPECT_EQ(machineText(kClassKey, nullptr), "URL:BELLVANE PC");
  EXPECT_EQ(machineText(kClassKey, L"URL Protocol"), "");
  EXPECT_EQ(machineText(std::wstring(kClassKey) + L"\\shell\\open\\command", nullptr),
            quotedExe + " --protocol \"%1\"");
  EXPECT_EQ(machineText(kRunKey, L"BELLVANE PC"), quotedExe);
  struct Entry {
    const wchar_t* name;
    std::string want;
  } entries[] = {
      {L"DisplayName", "BELLVANE PC"},
      {L"DisplayVersion", BV_VERSION},
      {L"Publisher", "BELLVANE"},
      {L"InstallLocation", dir},
      {L"UninstallString", "\"" + uninstaller + "\""},
      {L"QuietUninstallString", "\"" + uninstaller + "\" /S"},
  };
  for (const Entry& e : entries) {
    EXPECT_EQ(machineText(kUninstallKey, e.name), e.want) << win::narrow(e.name);
  }
  for (const wchar_t* name : {L"NoModify", L"NoRepair"}) {
    auto v = machineValue(kUninstallKey, name);
    ASSERT_TRUE(v) << win::narrow(name);
    EXPECT_EQ(v->type, DWORD{REG_DWORD});
    EXPECT_EQ(v->number, 1u);
  }
  EXPECT_TRUE(bvtest::exists(fs::joinPath(menu, "BELLVANE PC 설정.lnk")));
  EXPECT_TRUE(bvtest::exists(fs::joinPath(menu, "BELLVANE PC 제거.lnk")));

  // The first start takes its server from the installer's file; its log
  // file is in the data folder, without the installation secret.
  std::string log;
  {
    Child agent(exe, {});
    ASSERT_NO_FATAL_FAILURE(awaitStarted(agent, dir));
    log = awaitInLog(agent, fs::joinPath(dir, "data"), "PC bootstrap connection failed");
    ASSERT_NO_FATAL_FAILURE(quitThroughTray(agent));
  }
  auto [cfg, cfgErr] = loadConfig(config);
  ASSERT_FALSE(cfgErr) << cfgErr.message();
  EXPECT_EQ(cfg.serverURL, kInstallerServer);
  EXPECT_EQ(log.find(cfg.token), std::string::npos);
  const std::string configBytes = bvtest::readAll(config);

  // An upgrade over a running agent (an older build: other bytes) asks it
  // to quit, replaces the executable and nothing else.
  bvtest::writeAll(exe, built + "an older build");
  {
    Child agent(exe, {});
    ASSERT_NE(awaitTrayWindow(agent), nullptr) << agent.errSoFar();
    EXPECT_EQ(runAsWritten(setup, "/S /D=" + dir), 0);
    ProcessResult end = agent.wait(std::chrono::seconds(10));
    EXPECT_EQ(end.exitCode, 0) << end.err;
    EXPECT_FALSE(end.killed);
  }
  EXPECT_EQ(bvtest::readAll(exe), built);
  EXPECT_EQ(bvtest::readAll(config), configBytes);
  EXPECT_EQ(bvtest::readAll(originFile), kInstallerServer + "\r\n");
  EXPECT_TRUE(fs::isDir(fs::joinPath(dir, "data")));

  // The uninstaller, run in place so that it can be waited for (_?=).
  ASSERT_EQ(runAsWritten(uninstaller, "/S _?=" + dir), 0);
  EXPECT_FALSE(bvtest::exists(exe));
  EXPECT_FALSE(machineKeyExists(kClassKey));
  EXPECT_FALSE(machineValue(kRunKey, L"BELLVANE PC"));
  EXPECT_FALSE(machineKeyExists(kUninstallKey));
  EXPECT_FALSE(bvtest::exists(menu));
  EXPECT_EQ(bvtest::readAll(config), configBytes);
  EXPECT_TRUE(fs::isDir(fs::joinPath(dir, "data")));
  EXPECT_TRUE(bvtest::exists(fs::joinPath(dir, "data/agent.log")));
}

}  // namespace
}  // namespace bv
