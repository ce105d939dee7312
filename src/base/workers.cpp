/*
 * Runs functions on threads of their own and joins them later. start collects the workers whose
 * done flag is set, and close takes over the whole list; both join after releasing mu_.
 */
#include "base/workers.h"

#include <utility>

#include "base/guard.h"

namespace bv {

bool WorkerGroup::start(std::string what, std::function<void()> fn) {
  std::list<Worker> finished;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return false;
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), workers_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({startThread(std::move(what),
                                    [fn = std::move(fn), done] {
                                      struct Mark {
                                        std::atomic<bool>& done;
                                        // The destructor sets the flag even when fn throws, so a
                                        // failed worker is collected too.
                                        ~Mark() { done.store(true); }
                                      } mark{*done};
                                      fn();
                                    }),
                        done});
  }
  for (Worker& w : finished) finishThread(w.thread);
  return true;
}

void WorkerGroup::close() {
  std::list<Worker> running;
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    running.swap(workers_);
  }
  // Joined without mu_, as a running worker may itself call start and would wait for the lock
  // forever.
  for (Worker& w : running) finishThread(w.thread);
}

}  // namespace bv
