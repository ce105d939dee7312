// bv-tray-quit: quits the running agent the way a user does, with the
// tray menu's quit item, and reports how the agent's process ended. For
// tools/e2e.sh under Wine, where the agent has no console to signal and
// may not be the script's own child (an updater started it).
//
//   bv-tray-quit [SECONDS]
//
// It waits up to SECONDS (default 10) for the tray's window, sends it the
// quit command and waits as long again for the agent's process to end.
// Exit status: 0 when the agent ended with exit code 0; 1 when it ended
// otherwise or not in time; 3 when no agent's tray window appeared; 2 for
// a wrong command line.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "desktop/tray.h"
#include "desktop/tray_windows.h"

namespace {

HWND awaitTray(DWORD millis) {
  ULONGLONG deadline = ::GetTickCount64() + millis;
  for (;;) {
    if (HWND w = ::FindWindowW(bv::kTrayWindowClass, nullptr)) return w;
    if (::GetTickCount64() > deadline) return nullptr;
    ::Sleep(50);
  }
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 10;
  if (argc > 2) return 2;
  if (argc == 2) {
    char* end = nullptr;
    seconds = std::strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || seconds <= 0 || seconds > 3600) {
      std::fprintf(stderr, "usage: bv-tray-quit [SECONDS]\n");
      return 2;
    }
  }
  DWORD millis = static_cast<DWORD>(seconds) * 1000;
  HWND tray = awaitTray(millis);
  if (tray == nullptr) {
    std::printf("no agent's tray window (class BellVanePCTray) within %ld s\n", seconds);
    return 3;
  }
  DWORD pid = 0;
  ::GetWindowThreadProcessId(tray, &pid);
  // Opened before the quit, so that the exit code can still be read after.
  HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    std::printf("cannot open the agent's process %lu (error %lu)\n", pid, ::GetLastError());
    return 1;
  }
  if (!::PostMessageW(tray, WM_COMMAND, bv::kTrayFirstCommand + bv::kTrayQuit, 0)) {
    std::printf("cannot send the quit to the tray (error %lu)\n", ::GetLastError());
    ::CloseHandle(process);
    return 1;
  }
  DWORD waited = ::WaitForSingleObject(process, millis);
  DWORD code = 0;
  bool ended = waited == WAIT_OBJECT_0 && ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  if (!ended) {
    std::printf("the agent (process %lu) did not end within %ld s of the tray's quit\n", pid,
                seconds);
    return 1;
  }
  std::printf("the agent (process %lu) ended with exit code %lu\n", pid, code);
  return code == 0 ? 0 : 1;
}
