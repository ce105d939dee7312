// The parts of Child that are the same on every system, over the platform's
// primitives in tempdir_<platform>.cpp.
#include "support/tempdir.h"
#include "gtest/gtest.h"

namespace bvtest {

ProcessResult Child::wait(std::chrono::milliseconds timeout) {
  if (!awaitEnd(timeout)) {
    ADD_FAILURE() << "child " << pid_ << " did not end in time";
    killAndReap();
  }
  ProcessResult r = endResult();
  r.out = readAll(outPath_);
  r.err = readAll(errPath_);
  return r;
}

std::string Child::errSoFar() const {
  return readAll(errPath_);
}
std::string Child::outSoFar() const {
  return readAll(outPath_);
}

ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, const std::string& cwd) {
  Child c(program, args, env, cwd);
  return c.wait();
}

}  // namespace bvtest
