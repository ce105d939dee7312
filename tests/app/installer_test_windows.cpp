// The installer the Windows build makes, run the way a shop PC runs it:
// silent, with the server origin, for the user who runs it (here under
// Wine), into the user's own folder or one given with /D=. What it
// registers is read back from the registry (this user's, and the machine's,
// which must stay untouched), the agent it installed starts from there and
// is asked to quit by the next installation, and the uninstaller leaves the
// PC's identity behind.
#include <windows.h>
// windows.h first
#include <knownfolders.h>
#include <shlobj.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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
constexpr wchar_t kRunValue[] = L"BELLVANE PC";
const std::string kInstallerServer = bvtest::kClosedServer;

// Runs a command line as written (a quoted program, then its arguments)
// and waits for its end. The exit code, or -1 when it could not start or
// did not end.
int runCommandLine(const std::string& commandLine) {
  std::wstring line = win::widen(commandLine);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
    ADD_FAILURE() << "start " << commandLine << ": " << win::errorText(::GetLastError());
    return -1;
  }
  ::CloseHandle(pi.hThread);
  DWORD code = static_cast<DWORD>(-1);
  if (::WaitForSingleObject(pi.hProcess, 120000) == WAIT_OBJECT_0) {
    ::GetExitCodeProcess(pi.hProcess, &code);
  } else {
    ADD_FAILURE() << commandLine << " did not end within two minutes";
    ::TerminateProcess(pi.hProcess, 1);
  }
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}
// The program with the arguments exactly as written: the installer's /D=
// comes last and unquoted, which no quoting rule gives.
int runAsWritten(const std::string& program, const std::string& args) {
  return runCommandLine("\"" + program + "\" " + args);
}

// A registry value: its type and content, nothing when the key or the
// value is missing. `view` is the 64-bit or the 32-bit view of the key.
struct RegValue {
  DWORD type = 0;
  std::wstring text;  // REG_SZ
  DWORD number = 0;   // REG_DWORD
};
std::optional<RegValue> regValue(HKEY root, const std::wstring& key, const wchar_t* name,
                                 REGSAM view = KEY_WOW64_64KEY) {
  HKEY k = nullptr;
  if (::RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | view, &k) != ERROR_SUCCESS) {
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
std::string userText(const std::wstring& key, const wchar_t* name) {
  auto v = regValue(HKEY_CURRENT_USER, key, name);
  if (!v) return "<missing>";
  if (v->type != REG_SZ) return "<not REG_SZ>";
  return win::narrow(v->text);
}
bool regKeyExists(HKEY root, const std::wstring& key, REGSAM view = KEY_WOW64_64KEY) {
  HKEY k = nullptr;
  if (::RegOpenKeyExW(root, key.c_str(), 0, KEY_READ | view, &k) != ERROR_SUCCESS) return false;
  ::RegCloseKey(k);
  return true;
}
// The names and texts of the key's values ("name=text"), empty when the key
// is missing.
std::vector<std::string> regValues(HKEY root, const std::wstring& key, REGSAM view) {
  std::vector<std::string> out;
  HKEY k = nullptr;
  if (::RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | view, &k) != ERROR_SUCCESS) {
    return out;
  }
  for (DWORD i = 0;; ++i) {
    wchar_t name[16384];
    DWORD nameLen = sizeof name / sizeof name[0];
    BYTE data[8192] = {};
    DWORD dataLen = sizeof data - sizeof(wchar_t);
    DWORD type = 0;
    LSTATUS st = ::RegEnumValueW(k, i, name, &nameLen, nullptr, &type, data, &dataLen);
    if (st == ERROR_NO_MORE_ITEMS) break;
    if (st != ERROR_SUCCESS) continue;
    std::string entry = win::narrow(std::wstring_view(name, nameLen)) + "=";
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
      entry += win::narrow(reinterpret_cast<const wchar_t*>(data));
    }
    out.push_back(entry);
  }
  ::RegCloseKey(k);
  return out;
}

std::string knownFolder(const KNOWNFOLDERID& id) {
  PWSTR path = nullptr;
  std::string out;
  if (::SHGetKnownFolderPath(id, 0, nullptr, &path) == S_OK) out = win::narrow(path);
  ::CoTaskMemFree(path);
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Every path under both Program Files folders.
std::set<std::string> programFilesTree() {
  std::set<std::string> out;
  for (const KNOWNFOLDERID* id : {&FOLDERID_ProgramFiles, &FOLDERID_ProgramFilesX86}) {
    std::string root = knownFolder(*id);
    EXPECT_FALSE(root.empty());
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(
        fs::toPath(root), std::filesystem::directory_options::skip_permission_denied, ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      out.insert(fs::fromPath(it->path()));
    }
  }
  return out;
}

// Nothing of the agent's for the whole machine: no HKLM link class, log-on
// start or uninstall entry (in either registry view), no start-menu folder
// for all users, and Program Files as it was before the installation.
void expectNothingMachineWide(const std::set<std::string>& programFilesBefore,
                              const std::string& stage) {
  SCOPED_TRACE(stage);
  for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
    EXPECT_FALSE(regKeyExists(HKEY_LOCAL_MACHINE, kClassKey, view));
    EXPECT_FALSE(regKeyExists(HKEY_LOCAL_MACHINE, kUninstallKey, view));
    for (const std::string& value : regValues(HKEY_LOCAL_MACHINE, kRunKey, view)) {
      EXPECT_EQ(lower(value).find("bellvane"), std::string::npos) << "HKLM Run: " << value;
    }
  }
  EXPECT_FALSE(bvtest::exists(fs::joinPath(knownFolder(FOLDERID_CommonPrograms), "BELLVANE PC")));
  std::set<std::string> now = programFilesTree();
  for (const std::string& p : now) {
    EXPECT_TRUE(programFilesBefore.count(p)) << "new under Program Files: " << p;
  }
}

// The default install folder of this user.
std::string defaultInstallFolder() {
  return fs::joinPath(fs::joinPath(knownFolder(FOLDERID_LocalAppData), "Programs"), "BELLVANE PC");
}
// This user's start-menu folder of the agent.
std::string userMenuFolder() {
  return fs::joinPath(knownFolder(FOLDERID_Programs), "BELLVANE PC");
}

// The test installs for the user who runs it: it refuses to run where this
// user has an installation already, and whatever a failed run left
// registered for the user goes at the end, with the default folder when
// the run made it.
class UserInstallationCleanUp {
 public:
  static bool userHasInstallation() {
    return regKeyExists(HKEY_CURRENT_USER, kUninstallKey) ||
           bvtest::exists(defaultInstallFolder()) || bvtest::exists(userMenuFolder());
  }
  ~UserInstallationCleanUp() {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kClassKey);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kUninstallKey);
    HKEY run = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &run) == ERROR_SUCCESS) {
      ::RegDeleteValueW(run, kRunValue);
      ::RegCloseKey(run);
    }
    std::error_code ec;
    std::filesystem::remove_all(fs::toPath(userMenuFolder()), ec);
    std::filesystem::remove_all(fs::toPath(defaultInstallFolder()), ec);
  }
};

// Whether the file holds exactly these bytes. (An executable's bytes in a
// failed EXPECT_EQ would make GoogleTest diff them line by line, which
// takes more memory than the machine has.)
testing::AssertionResult holds(const std::string& path, const std::string& bytes,
                               const std::string& what) {
  if (!bvtest::exists(path)) return testing::AssertionFailure() << path << " is missing";
  std::string now = bvtest::readAll(path);
  if (now == bytes) return testing::AssertionSuccess();
  return testing::AssertionFailure() << path << " (" << now.size() << " bytes) is not " << what
                                     << " (" << bytes.size() << " bytes)";
}

// Asks the agent to quit through its tray and expects a normal end soon.
void quitThroughTray(Child& agent) {
  HWND tray = awaitTrayWindow(agent);
  ASSERT_NE(tray, nullptr) << "no tray window: " << agent.errSoFar();
  ASSERT_TRUE(::PostMessageW(tray, WM_COMMAND, kTrayFirstCommand + kTrayQuit, 0));
  ProcessResult end = agent.wait(std::chrono::seconds(10));
  EXPECT_EQ(end.exitCode, 0) << end.err;
  EXPECT_FALSE(end.killed);
}

// What the installation registers for this user, all of it naming dir.
void expectRegisteredFor(const std::string& dir, const std::string& stage) {
  SCOPED_TRACE(stage);
  const std::string quotedExe = "\"" + fs::joinPath(dir, "bellvane-pc.exe") + "\"";
  const std::string uninstaller = fs::joinPath(dir, "uninstall.exe");
  EXPECT_EQ(userText(kClassKey, nullptr), "URL:BELLVANE PC");
  EXPECT_EQ(userText(kClassKey, L"URL Protocol"), "");
  EXPECT_EQ(userText(std::wstring(kClassKey) + L"\\DefaultIcon", nullptr), quotedExe + ",0");
  EXPECT_EQ(userText(std::wstring(kClassKey) + L"\\shell\\open\\command", nullptr),
            quotedExe + " --protocol \"%1\"");
  EXPECT_EQ(userText(kRunKey, kRunValue), quotedExe);
  struct Entry {
    const wchar_t* name;
    std::string want;
  } entries[] = {
      {L"DisplayName", "BELLVANE PC"},
      {L"DisplayVersion", BV_VERSION},
      {L"Publisher", "BELLVANE"},
      {L"DisplayIcon", quotedExe + ",0"},
      {L"InstallLocation", dir},
      {L"UninstallString", "\"" + uninstaller + "\""},
      {L"QuietUninstallString", "\"" + uninstaller + "\" /S"},
  };
  for (const Entry& e : entries) {
    EXPECT_EQ(userText(kUninstallKey, e.name), e.want) << win::narrow(e.name);
  }
  for (const wchar_t* name : {L"NoModify", L"NoRepair"}) {
    auto v = regValue(HKEY_CURRENT_USER, kUninstallKey, name);
    ASSERT_TRUE(v) << win::narrow(name);
    EXPECT_EQ(v->type, DWORD{REG_DWORD});
    EXPECT_EQ(v->number, 1u);
  }
  const std::string menu = userMenuFolder();
  for (const char* link : {"BELLVANE PC.lnk", "BELLVANE PC 설정.lnk", "BELLVANE PC 제거.lnk"}) {
    EXPECT_TRUE(bvtest::exists(fs::joinPath(menu, link))) << link;
  }
}

// How the test runs the uninstaller: in place (_?=FOLDER, waited for; it
// cannot delete itself then), or through the quiet uninstall command of the
// user's installed programs (it copies itself to %TEMP%, starts the copy
// and returns at once; the copy removes the rest, the original too).
enum class Uninstall { kInPlace, kRegisteredCommand };

// The whole life of an installation in dir, made by the installer run with
// `folderOption` (" /D=..." or nothing): install, first start, the tray's
// quit, an upgrade over a running agent (without /D=: it finds the
// installation), the uninstaller. Every step is this user's alone.
void installRunUpgradeUninstall(const std::string& setup, const std::string& dir,
                                const std::string& folderOption, Uninstall uninstall) {
  const std::string built = bvtest::readAll(BV_AGENT_EXE);
  const std::string exe = fs::joinPath(dir, "bellvane-pc.exe");
  const std::string uninstaller = fs::joinPath(dir, "uninstall.exe");
  const std::string config = fs::joinPath(dir, "config.dpapi");
  const std::string originFile = fs::joinPath(dir, "server-origin.txt");
  const std::set<std::string> programFiles = programFilesTree();

  ASSERT_EQ(runAsWritten(setup, "/S /SERVER=" + kInstallerServer + folderOption), 0);
  ASSERT_TRUE(bvtest::exists(exe)) << exe;
  EXPECT_TRUE(holds(exe, built, "the built agent"));
  EXPECT_TRUE(bvtest::exists(uninstaller));
  EXPECT_EQ(bvtest::readAll(originFile), kInstallerServer + "\r\n");
  EXPECT_FALSE(bvtest::exists(config));
  expectRegisteredFor(dir, "installed");
  expectNothingMachineWide(programFiles, "installed");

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
    EXPECT_EQ(runAsWritten(setup, "/S"), 0);
    ProcessResult end = agent.wait(std::chrono::seconds(10));
    EXPECT_EQ(end.exitCode, 0) << end.err;
    EXPECT_FALSE(end.killed);
  }
  EXPECT_TRUE(holds(exe, built, "the built agent"));
  EXPECT_TRUE(holds(config, configBytes, "the first start's configuration"));
  EXPECT_EQ(bvtest::readAll(originFile), kInstallerServer + "\r\n");
  EXPECT_TRUE(fs::isDir(fs::joinPath(dir, "data")));
  expectRegisteredFor(dir, "upgraded");
  expectNothingMachineWide(programFiles, "upgraded");

  if (uninstall == Uninstall::kInPlace) {
    ASSERT_EQ(runAsWritten(uninstaller, "/S _?=" + dir), 0);
  } else {
    ASSERT_EQ(runCommandLine(userText(kUninstallKey, L"QuietUninstallString")), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((bvtest::exists(uninstaller) || regKeyExists(HKEY_CURRENT_USER, kUninstallKey)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(bvtest::exists(uninstaller));
  }
  EXPECT_FALSE(bvtest::exists(exe));
  EXPECT_FALSE(regKeyExists(HKEY_CURRENT_USER, kClassKey));
  EXPECT_FALSE(regValue(HKEY_CURRENT_USER, kRunKey, kRunValue));
  EXPECT_FALSE(regKeyExists(HKEY_CURRENT_USER, kUninstallKey));
  EXPECT_FALSE(bvtest::exists(userMenuFolder()));
  EXPECT_TRUE(holds(config, configBytes, "the first start's configuration"));
  EXPECT_EQ(bvtest::readAll(originFile), kInstallerServer + "\r\n");
  EXPECT_TRUE(fs::isDir(fs::joinPath(dir, "data")));
  EXPECT_TRUE(bvtest::exists(fs::joinPath(dir, "data/agent.log")));
  expectNothingMachineWide(programFiles, "uninstalled");
}

// Each test runs the build's installer for the user who runs the test, and
// takes away what it registered for that user at the end.
class InstallerWindows : public testing::Test {
 protected:
  void SetUp() override {
    if (setup.empty()) GTEST_SKIP() << "this build makes no installer (BV_INSTALLER=OFF)";
    ASSERT_TRUE(bvtest::exists(setup)) << setup;
    if (UserInstallationCleanUp::userHasInstallation()) {
      GTEST_SKIP() << "BELLVANE PC is installed for this user; the test would replace it";
    }
    cleanUp_.emplace();
  }

  const std::string setup = BV_INSTALLER_EXE;

 private:
  std::optional<UserInstallationCleanUp> cleanUp_;
};

TEST_F(InstallerWindows, InstallsForTheUserIntoTheirOwnFolderByDefault) {
  // %LOCALAPPDATA%\Programs\BELLVANE PC, which only this user (and the
  // system and administrators) may write.
  installRunUpgradeUninstall(setup, defaultInstallFolder(), "", Uninstall::kRegisteredCommand);
}

TEST_F(InstallerWindows, InstallsUpgradesAndUninstallsKeepingTheIdentity) {
  bvtest::TempDir root;
  // A folder given with /D=, its name with a space.
  const std::string dir = root.file("BELLVANE PC");

  // A server that is not https:// is refused before anything happens.
  EXPECT_EQ(runAsWritten(setup, "/S /SERVER=http://127.0.0.1:1 /D=" + dir), 2);
  EXPECT_FALSE(bvtest::exists(dir));
  EXPECT_FALSE(regKeyExists(HKEY_CURRENT_USER, kUninstallKey));

  installRunUpgradeUninstall(setup, dir, " /D=" + dir, Uninstall::kInPlace);
  // The upgrade without /D= went to the installation, not to the default.
  EXPECT_FALSE(bvtest::exists(defaultInstallFolder()));
}

}  // namespace
}  // namespace bv
