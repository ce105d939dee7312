// The running agent seen from outside on Windows: its start and its tray's
// hidden window, for the tests that start the real executable.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/fs.h"
#include "desktop/tray_windows.h"
#include "gtest/gtest.h"
#include "support/tempdir.h"

namespace bv {

// Waits until the running agent has written its configuration and the
// folders beside it (in `folder`).
inline void awaitStarted(bvtest::Child& agent, const std::string& folder) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::isDir(fs::joinPath(folder, "data/media/WhiteNoise"))) {
    ASSERT_TRUE(agent.running()) << agent.errSoFar();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "agent did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The tray's hidden window of the running agent (found by its class and
// owning process).
inline HWND awaitTrayWindow(bvtest::Child& agent) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    HWND found = nullptr;
    for (HWND w = nullptr; (w = ::FindWindowExW(nullptr, w, kTrayWindowClass, nullptr));) {
      DWORD pid = 0;
      ::GetWindowThreadProcessId(w, &pid);
      if (static_cast<int>(pid) == agent.pid()) found = w;
    }
    if (found != nullptr) return found;
    if (!agent.running() || std::chrono::steady_clock::now() > deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace bv
