// activation-take NAME MILLIS: another program of the session that wants the
// activation pipe's name, as any could: creates a pipe of that name (not
// asking to be the first instance, any number of instances), trying again
// for MILLIS milliseconds while that fails. Once it has an instance it
// prints "taken" and holds it until killed; otherwise it prints "refused N
// times:" and the last error, and exits 1.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/wintext.h"
#include "support/helper.h"

namespace {

int takeName(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: activation-take NAME MILLIS\n");
    return 64;
  }
  std::wstring name = bv::win::widen(args[0]);
  auto until = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(std::strtol(args[1].c_str(), nullptr, 10));
  DWORD code = 0;
  for (long attempts = 1;; ++attempts) {
    HANDLE pipe = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                     PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      std::printf("taken\n");
      std::fflush(stdout);
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    code = ::GetLastError();
    if (std::chrono::steady_clock::now() >= until) {
      std::printf("refused %ld times: %s\n", attempts, bv::win::errorText(code).c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace

BV_HELPER_MODE("activation-take", takeName);
