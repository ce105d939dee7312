/*
 * Makes throwaway folders and runs child processes with fork, execve and waitpid. A child writes
 * stdout and stderr to files in a temporary folder of its own, so its output can be read while it
 * runs and no pipe can fill up and block it. running() and killAndReap() collect the exit status
 * into status_ and set reaped_, and endResult() decodes that status afterwards.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "gtest/gtest.h"
#include "support/tempdir.h"

extern char** environ;

namespace bvtest {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "bvtest-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X's, so it needs a writable string.
  char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) std::abort();
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken permissions away from the folder, and without them its entries could not
  // be removed.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const {
  return (std::filesystem::path(path_) / name).string();
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool exists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symbolic link counts as existing.
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env, const std::string& cwd) {
  outPath_ = io_.file("stdout");
  errPath_ = io_.file("stderr");
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  for (const auto& e : env) envs.push_back(e);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Both pointer arrays are complete before the fork, which leaves only plain system calls to the
  // child. They borrow from envs, program and args, so none of these may change before execve.
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Status 127 stands for a failed chdir or execve, as in a shell.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) killAndReap();
}

void Child::signal(int sig) {
  ::kill(pid_, sig);
}

void Child::kill() {
  killed_ = true;
  ::kill(pid_, SIGKILL);
}

bool Child::running() {
  if (reaped_) return false;
  int st;
  // With WNOHANG the call gives 0 while the child runs. Once it gives the pid the child is reaped
  // and cannot be waited for again, so the status is kept.
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = st;
    return false;
  }
  return true;
}

bool Child::awaitEnd(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Child::killAndReap() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status_, 0);
  reaped_ = true;
}

ProcessResult Child::endResult() const {
  ProcessResult r;
  if (WIFEXITED(status_)) r.exitCode = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) r.signal = WTERMSIG(status_);
  // A child that ended by itself before kill() has no SIGKILL in its status and does not count as
  // killed.
  r.killed = killed_ && r.signal == SIGKILL;
  return r;
}

}  // namespace bvtest
