// Test support for the activation pipe: names of one test's own, a server on
// a thread of the test, and a client that sends any bytes.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "desktop/activation_pipe.h"
#include "desktop/activation_pipe_io.h"

namespace bvtest {

// A pipe name no other test uses (in the user's own place, as the agent's).
std::string testPipeName();

// serveActivationPipeNamed on a thread of its own until stop(), recording
// what it tells.
class PipeServerThread {
 public:
  explicit PipeServerThread(const std::string& name, bv::Duration limit = bv::kActivationIoLimit);
  // The options' own reports are called as well.
  PipeServerThread(const std::string& name, bv::ActivationServeOptions options);
  ~PipeServerThread();
  // Cancels the server and waits for it; returns what it returned.
  bv::Error stop();
  // Stops the server, then returns the kinds its handler was given (a
  // client has its answer a moment before the handler is called).
  std::vector<bv::ActivationKind> servedKinds();
  // Waits (10 s at most) until the server has told of n failed attempts to
  // create its pipe; returns the texts told so far.
  std::vector<std::string> awaitUnavailable(size_t n);
  // How often it has told that it serves after failed attempts.
  int availableCount();

 private:
  bv::Context ctx_;
  bv::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bv::ActivationKind> kinds_;
  std::vector<std::string> unavailable_;
  int available_ = 0;
  bv::Error result_;
  std::thread thread_;
};

// Opens the pipe (waiting up to 10 s for it to appear) and writes `bytes`.
std::unique_ptr<bv::pipeio::ClientEnd> sendRaw(const std::string& name, const std::string& bytes);
// What the server answers before it closes: everything read within `limit`
// until the end of the stream or an error.
std::string replyOf(bv::pipeio::ClientEnd& client, bv::Duration limit);

}  // namespace bvtest
