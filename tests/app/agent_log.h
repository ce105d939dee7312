// The running agent's log file (agent.log in its data folder), read while
// it runs.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "base/fs.h"
#include "gtest/gtest.h"
#include "support/tempdir.h"

namespace bv {

// Waits until the log file in dataDir holds `text` and returns the file;
// fails the test when the agent ends or half a minute passes first.
inline std::string awaitInLog(bvtest::Child& agent, const std::string& dataDir,
                              const std::string& text) {
  const std::string path = fs::joinPath(dataDir, "agent.log");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::string log = bvtest::exists(path) ? bvtest::readAll(path) : "";
    if (log.find(text) != std::string::npos) return log;
    if (!agent.running() || std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "no \"" << text << "\" in " << path << ":\n"
                    << log << "\nstandard error:\n"
                    << agent.errSoFar();
      return log;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace bv
