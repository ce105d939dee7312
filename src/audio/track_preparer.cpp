/*
 * Decodes the track asked for and frees clips given up, in two interchangeable ways. One runs a
 * worker thread: prepare posts a ticket and a path, the worker decodes with the mutex released,
 * and take collects the result without waiting. The other has no thread and decodes inside take.
 * The ticket ties a result to the latest request, so one overtaken by another prepare or a cancel
 * is not handed out.
 */
#include "audio/track_preparer.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/guard.h"

namespace bv {

namespace {

// How many retired clips fit before the list has to grow: the list is
// filled under the engine's lock, where an allocation is best avoided.
constexpr size_t kRetiredRoom = 8;

class WorkerPreparer final : public TrackPreparer {
 public:
  explicit WorkerPreparer(DecodeFunc decode) : decode_(std::move(decode)) {
    retired_.reserve(kRetiredRoom);
  }

  ~WorkerPreparer() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      // The worker looks at this only between jobs, so a decode under way runs to its end first.
      stop_ = true;
    }
    cv_.notify_one();
    finishThread(thread_);
  }

  void prepare(uint64_t ticket, const std::string& path) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      // Dropped before the ticket changes, so ready_ never holds a result for a ticket other than
      // wanted_.
      dropResultLocked();
      wanted_ = ticket;
      path_ = path;
      pending_ = true;
      startLocked();
    }
    cv_.notify_one();
  }

  std::optional<Result<ClipRef>> take(uint64_t ticket) override {
    std::lock_guard<std::mutex> g(mu_);
    if (ticket != wanted_ || !ready_) return std::nullopt;
    std::optional<Result<ClipRef>> out;
    // The swap empties ready_: a second take of the same ticket gets nothing.
    out.swap(ready_);
    return out;
  }

  void cancel() override {
    bool wake;
    {
      std::lock_guard<std::mutex> g(mu_);
      wanted_ = 0;
      pending_ = false;
      // Only a dropped clip gives the worker something to do. It is already running then, since
      // the result came from it.
      wake = dropResultLocked();
    }
    if (wake) cv_.notify_one();
  }

  void retire(ClipRef clip) override {
    if (!clip) return;
    {
      std::lock_guard<std::mutex> g(mu_);
      retired_.push_back(std::move(clip));
      startLocked();
    }
    cv_.notify_one();
  }

  int64_t preparedBytes() override {
    std::lock_guard<std::mutex> g(mu_);
    return ready_ && ready_->ok() ? decodedSize(ready_->value()) : 0;
  }

 private:
  // A result not taken goes with the retired clips; true when there was one.
  bool dropResultLocked() {
    bool dropped = ready_ && ready_->ok() && ready_->value();
    if (dropped) retired_.push_back(std::move(ready_->value()));
    ready_.reset();
    return dropped;
  }

  // Called with mu_ held, so two callers cannot both start the thread; the first prepare or retire
  // does.
  void startLocked() {
    if (!thread_.joinable()) thread_ = startThread("track preparer", [this] { run(); });
  }

  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return stop_ || pending_ || !retired_.empty(); });
      if (stop_) return;
      std::vector<ClipRef> gone;
      gone.reserve(kRetiredRoom);
      // Leaves retired_ with the room just reserved, and lets the clips be freed after unlocking.
      gone.swap(retired_);
      if (!pending_) {
        lk.unlock();
        gone.clear();
        lk.lock();
        continue;
      }
      uint64_t ticket = wanted_;
      std::string path = std::move(path_);
      pending_ = false;
      lk.unlock();
      gone.clear();
      Result<ClipRef> result = decode_(path);
      lk.lock();
      // If ticket 6 is asked for while 5 decodes, wanted_ is 6 and 5 is discarded; after a cancel
      // wanted_ is 0, with the same outcome.
      if (ticket == wanted_ && !pending_) {
        ready_.emplace(std::move(result));
        continue;
      }
      // Asked for something else meanwhile: this clip is let go unlocked.
      lk.unlock();
      result = Result<ClipRef>();
      lk.lock();
    }
  }

  const DecodeFunc decode_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  uint64_t wanted_ = 0;                   // the ticket asked for last; 0 for none
  std::string path_;                      // its file, while pending_
  bool pending_ = false;                  // asked for and not yet started
  std::optional<Result<ClipRef>> ready_;  // the result for wanted_, not yet taken
  std::vector<ClipRef> retired_;
  std::thread thread_;
};

class DecodeOnTakePreparer final : public TrackPreparer {
 public:
  explicit DecodeOnTakePreparer(DecodeFunc decode) : decode_(std::move(decode)) {}

  void prepare(uint64_t ticket, const std::string& path) override {
    std::lock_guard<std::mutex> g(mu_);
    wanted_ = ticket;
    path_ = path;
  }

  std::optional<Result<ClipRef>> take(uint64_t ticket) override {
    std::string path;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Zero marks "nothing asked", so without its own test take(0) would match an idle wanted_.
      if (ticket == 0 || ticket != wanted_) return std::nullopt;
      wanted_ = 0;
      path.swap(path_);
    }
    // Runs on the caller's thread, with mu_ already released.
    return decode_(path);
  }

  void cancel() override {
    std::lock_guard<std::mutex> g(mu_);
    wanted_ = 0;
  }

  void retire(ClipRef clip) override { clip.reset(); }

  int64_t preparedBytes() override { return 0; }

 private:
  const DecodeFunc decode_;
  std::mutex mu_;
  uint64_t wanted_ = 0;
  std::string path_;
};

}  // namespace

std::unique_ptr<TrackPreparer> newWorkerPreparer(DecodeFunc decode) {
  return std::make_unique<WorkerPreparer>(std::move(decode));
}

std::unique_ptr<TrackPreparer> newDecodeOnTakePreparer(DecodeFunc decode) {
  return std::make_unique<DecodeOnTakePreparer>(std::move(decode));
}

}  // namespace bv
