// Test support: temporary folders and child processes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace bvtest {

// A fresh folder under the system's temporary folder, removed with its
// content when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

std::string readAll(const std::string& path);
void writeAll(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);

// A child process started with arguments (no shell).
struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;
  bool killed = false;  // ended by Child::kill()
  std::string out;
  std::string err;
};

class Child {
 public:
  // Starts program with args; stdout and stderr are captured to files.
  // env entries "NAME=value" are added to the inherited environment; cwd
  // empty means the current folder.
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env = {}, const std::string& cwd = "");
  ~Child();
  int pid() const { return pid_; }
  // Sends a POSIX signal (POSIX only; Windows has none).
  void signal(int sig);
  // Ends the child at once, without any clean-up on its side (SIGKILL;
  // TerminateProcess on Windows).
  void kill();
  // Waits for the end; a timeout kills the child and fails the test.
  ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool running();
  // The captured standard error so far.
  std::string errSoFar() const;
  // The captured standard output so far.
  std::string outSoFar() const;

 private:
  // The platform's side of wait(): waits up to timeout for the end and reaps
  // the child (false when it still runs), ends and reaps a child that
  // outlived its time, and reads how a reaped child ended.
  bool awaitEnd(std::chrono::milliseconds timeout);
  void killAndReap();
  ProcessResult endResult() const;

  int pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  bool killed_ = false;
  void* handle_ = nullptr;  // the process handle on Windows
  std::string outPath_, errPath_;
  TempDir io_;
};

// The program `name` in the folder of the running test program (the
// Windows build puts the agent and the helper there).
std::string programBeside(const std::string& name);

// Runs a program to its end.
ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env = {}, const std::string& cwd = "");

}  // namespace bvtest
