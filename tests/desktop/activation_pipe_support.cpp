/*
 * Runs an activation pipe server on a thread of the test and plays the raw client against it. The
 * server's callbacks record kinds and failures under one mutex, and tests read them through the
 * accessors. The server's result is written without that mutex, so it is read only after the
 * thread has been joined.
 */
#include "desktop/activation_pipe_support.h"

#include <atomic>
#include <chrono>
#include <random>

#include "gtest/gtest.h"

namespace bvtest {

std::string testPipeName() {
  // Test programs run side by side: a random part keeps their names apart.
  static const std::string run = std::to_string(std::random_device()() % 1000000000u);
  // The random part is fixed for the whole process; this counter tells apart the names made within
  // it, ending in -1, -2 and so on.
  static std::atomic<int> counter{0};
  auto [name, err] = bv::activationPipePath("bvtest-" + run + "-" + std::to_string(++counter));
  EXPECT_FALSE(err) << err.message();
  return name;
}

PipeServerThread::PipeServerThread(const std::string& name, bv::Duration limit)
    : PipeServerThread(name, [limit] {
        bv::ActivationServeOptions options;
        options.limit = limit;
        return options;
      }()) {}

PipeServerThread::PipeServerThread(const std::string& name, bv::ActivationServeOptions options) {
  std::tie(ctx_, cancel_) = bv::withCancel(bv::Context());
  // The capture takes the caller's callback before the assignment replaces it. It runs before the
  // report is recorded, so its effects are visible once awaitUnavailable returns, and outside the
  // lock.
  options.unavailable = [this, told = options.unavailable](const bv::Error& err) {
    if (told) told(err);
    std::lock_guard<std::mutex> g(mu_);
    unavailable_.push_back(err.message());
    cv_.notify_all();
  };
  options.available = [this, told = options.available](const bv::Error& last) {
    if (told) told(last);
    std::lock_guard<std::mutex> g(mu_);
    ++available_;
  };
  // Started last, when the options are complete. Name and options are copied because the
  // constructor's references may end before the thread does.
  thread_ = std::thread([this, name, options] {
    result_ = bv::serveActivationPipeNamed(ctx_, name, options, [this](bv::ActivationKind kind) {
      std::lock_guard<std::mutex> g(mu_);
      kinds_.push_back(kind);
    });
  });
}

PipeServerThread::~PipeServerThread() {
  stop();
}

bv::Error PipeServerThread::stop() {
  cancel_();
  // A second call finds nothing to join and returns the same result, so the destructor may follow
  // an explicit stop().
  if (thread_.joinable()) thread_.join();
  return result_;
}

std::vector<bv::ActivationKind> PipeServerThread::servedKinds() {
  stop();
  std::lock_guard<std::mutex> g(mu_);
  return kinds_;
}

std::vector<std::string> PipeServerThread::awaitUnavailable(size_t n) {
  std::unique_lock<std::mutex> lk(mu_);
  // The predicate also counts reports made before the wait. On a timeout the test fails but still
  // gets the shorter list.
  EXPECT_TRUE(cv_.wait_for(lk, std::chrono::seconds(10), [&] { return unavailable_.size() >= n; }))
      << "told of " << unavailable_.size() << " failed attempts, not " << n;
  return unavailable_;
}

int PipeServerThread::availableCount() {
  std::lock_guard<std::mutex> g(mu_);
  return available_;
}

std::unique_ptr<bv::pipeio::ClientEnd> sendRaw(const std::string& name, const std::string& bytes) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto [client, err] = bv::pipeio::openClientEnd(name);
    if (!err) {
      // With no bytes the client just connects and stays silent.
      if (!bytes.empty()) {
        auto [n, werr] = client->write(bytes, nullptr, std::chrono::seconds(5));
        EXPECT_FALSE(werr) << werr.message();
        EXPECT_EQ(n, bytes.size());
      }
      return std::move(client);
    }
    // Only an absent pipe is worth another try; a different error, or the deadline, fails the test
    // and gives null.
    if (!bv::is(err, bv::pipeio::errAbsent()) || std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "cannot open " << name << ": " << err.message();
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string replyOf(bv::pipeio::ClientEnd& client, bv::Duration limit) {
  std::string reply;
  char buf[64];
  for (;;) {
    // Each read gets the full limit anew, so several reads together may take longer. An error ends
    // the reply just as the end of the stream does, keeping what came before.
    auto [n, err] = client.read(buf, sizeof buf, nullptr, limit);
    if (err || n == 0) return reply;
    reply.append(buf, n);
  }
}

}  // namespace bvtest
