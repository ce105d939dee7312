// There is no notification area here: a headless stand-in keeps the menu in
// memory, logs what its titles become and takes clicks and the end of the
// session from tests. The agent runs until a signal or a quit stops it.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "desktop/tray.h"

namespace bv {

namespace {

class HeadlessTrayHost : public TrayHost {
 public:
  Error open(const std::vector<uint8_t>& icon, const std::string& tooltip,
             const std::vector<TrayMenuItem>& items, Events events) override {
    std::lock_guard<std::mutex> g(mu_);
    iconShown_ = !icon.empty();
    tooltip_ = tooltip;
    items_ = items;
    events_ = std::move(events);
    for (const TrayMenuItem& item : items_) logLine("tray: " + item.title);
    return Error();
  }

  // Runs the calls handed to the tray thread until close.
  void run() override {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return closed_ || !calls_.empty(); });
      if (closed_) break;
      Call call = std::move(calls_.front());
      calls_.pop_front();
      lk.unlock();
      call.fn();
      if (call.done) call.done->set_value();
      lk.lock();
    }
    // Calls that came too late are dropped; whoever waits for one goes on.
    for (Call& call : calls_) {
      if (call.done) call.done->set_value();
    }
    calls_.clear();
    iconShown_ = false;
  }

  void setItem(size_t item, const std::string& title, bool enabled) override {
    std::lock_guard<std::mutex> g(mu_);
    if (item >= items_.size()) return;
    if (items_[item].title != title) logLine("tray: " + title);
    items_[item].title = title;
    items_[item].enabled = enabled;
  }

  void setTooltip(const std::string& text) override {
    std::lock_guard<std::mutex> g(mu_);
    tooltip_ = text;
  }

  void close() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  std::vector<TrayMenuItem> items() override {
    std::lock_guard<std::mutex> g(mu_);
    return items_;
  }

  std::string tooltip() override {
    std::lock_guard<std::mutex> g(mu_);
    return tooltip_;
  }

  bool iconShown() override {
    std::lock_guard<std::mutex> g(mu_);
    return iconShown_;
  }

  // A disabled item cannot be chosen, as in a real menu.
  void click(size_t item) override {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_ || item >= items_.size() || !items_[item].enabled) return;
    calls_.push_back({[this, item] { events_.clicked(item); }, nullptr});
    cv_.notify_all();
  }

  // The wait is on the call's own state, not on the host's: the tray may
  // close and its host go as soon as the call has run.
  void endSession() override {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> handled = done->get_future();
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return;
      calls_.push_back({[this] { events_.sessionEnd(); }, done});
      cv_.notify_all();
    }
    handled.wait();
  }

 private:
  struct Call {
    std::function<void()> fn;
    std::shared_ptr<std::promise<void>> done;  // set once fn has run (or was dropped)
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TrayMenuItem> items_;
  std::string tooltip_;
  bool iconShown_ = false;
  bool closed_ = false;
  std::deque<Call> calls_;
  Events events_;
};

}  // namespace

std::unique_ptr<TrayHost> newTrayHost() {
  return std::make_unique<HeadlessTrayHost>();
}

}  // namespace bv
