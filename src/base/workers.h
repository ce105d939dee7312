// Short-lived worker threads that must not outlive their owner: each runs
// inside the catch boundary; finished ones are joined when the next starts,
// and close() joins the rest and refuses new ones.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace bv {

class WorkerGroup {
 public:
  WorkerGroup() = default;
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;
  ~WorkerGroup() { close(); }

  // Runs fn on a thread of its own; false (fn not run) once closed.
  bool start(std::string what, std::function<void()> fn);
  // Refuses new workers from now on and waits for the running ones. A
  // worker that calls it is let go instead of joined.
  void close();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Worker> workers_;
  bool closed_ = false;
};

}  // namespace bv
