/*
 * Runs the tray with two threads. The calling thread owns the host's loop, where the event
 * callbacks run; a TrayWorker thread refreshes the items and serves the clicks that may take long,
 * which reach it through a queue guarded by a mutex. Whatever ends the tray does so by closing the
 * host: run returns, then the worker is cancelled, native boxes are closed and the worker is
 * joined.
 */
#include "desktop/tray.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "base/guard.h"
#include "base/log.h"
#include "core/settings.h"
#include "core/status_board.h"
#include "desktop/clipboard.h"
#include "desktop/native_message.h"
#include "desktop/tray_text.h"

namespace bv {

namespace {

constexpr Duration kTrayTick = std::chrono::seconds(2);

// Held while the hook runs, so a hook must not call setTrayReadyHookForTesting itself.
std::mutex readyHookMu;
std::function<void(TrayHost&)> readyHook;

// Slots are filled by TrayItem value, since clicks and setItem address an item by the same index.
// The connection reads as connecting until the first refresh, about one tick after the worker
// starts.
std::vector<TrayMenuItem> initialItems(Settings& settings) {
  TrayIdentity id = settings.trayIdentity();
  std::vector<TrayMenuItem> items(kTrayItemCount);
  items[kTrayDeviceNumber] = {"PC 고유번호: " + displayText(id.deviceLabel),
                              "서버에서 발급한 PC 장치 고유번호", false};
  items[kTrayCopy] = {"PC 고유번호 복사", "공개된 PC 고유번호만 복사합니다",
                      !id.deviceNumber.empty()};
  items[kTrayState] = {"장치 상태: " + displayText(id.stateLabel), "등록 및 방송 활성화 상태",
                       false};
  items[kTrayOpen] = {"BELLVANE 열기", "등록 또는 관리 화면을 브라우저에서 엽니다", true};
  items[kTrayConnection] = {"서버 연결: 연결 중", "서버 연결 상태", false};
  items[kTrayError] = {"오류: 없음", "최근 발생한 오류", true};
  items[kTrayQuit] = {"종료", "BELLVANE PC 종료", true};
  return items;
}

// The tray's second thread: every two seconds it brings the items up to
// date; in between it serves the clicks that need the agent or show a box (a
// box holds it until it is closed).
class TrayWorker {
 public:
  TrayWorker(Settings& settings, StatusBoard& board, Clock& clock, TrayHost& host,
             const TrayActions& actions)
      : settings_(settings), board_(board), clock_(clock), host_(host), actions_(actions) {
    if (!actions_.showBox) actions_.showBox = showNativeError;
  }

  // Called on the tray thread, so it only queues: a box opened here would stop the menu's loop.
  void clicked(size_t item) {
    {
      std::lock_guard<std::mutex> g(mu_);
      clicks_.push_back(item);
    }
    cv_.notify_all();
  }

  void run(const Context& ctx) {
    Clock& clock = clock_;
    TimePoint next = clock.now() + kTrayTick;
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      WaitResult woke = waitFor(
          ctx, lk, cv_, next, [this] { return !clicks_.empty(); }, clock);
      if (woke == WaitResult::kCancelled) return;
      if (woke == WaitResult::kTimeout) {
        // Unlocked so that clicked can queue without waiting for the refresh.
        lk.unlock();
        refresh();
        lk.lock();
        // Counted from the end of the refresh, and left alone by clicks. After a box has held the
        // worker for 10 seconds the deadline is long past, and one refresh follows, not five.
        next = clock.now() + kTrayTick;
        continue;
      }
      size_t item = clicks_.front();
      clicks_.pop_front();
      lk.unlock();
      serve(item);
      lk.lock();
    }
  }

 private:
  void refresh() {
    AgentStatus status = board_.status();
    host_.setItem(kTrayError, "오류: " + displayText(status.error), true);
    TrayIdentity id = settings_.trayIdentity();
    host_.setItem(kTrayDeviceNumber, "PC 고유번호: " + displayText(id.deviceLabel), false);
    host_.setItem(kTrayState, "장치 상태: " + displayText(id.stateLabel), false);
    host_.setItem(kTrayCopy, "PC 고유번호 복사", !id.deviceNumber.empty());
    host_.setItem(kTrayConnection, status.connected ? "서버 연결: 연결됨" : "서버 연결: 연결 끊김",
                  false);
    host_.setTooltip(trayTooltip(settings_, board_));
  }

  void serve(size_t item) {
    switch (item) {
      case kTrayCopy: {
        std::string number = settings_.trayIdentity().deviceNumber;
        if (number.empty()) return;
        if (Error err = copyDeviceNumber(number)) {
          // The prefix stays English: displayText has it as a phrase and translates it when the
          // error item is shown.
          board_.setError(errorw("copy PC device number: %w", err));
          actions_.showBox("BELLVANE PC", "PC 고유번호 복사 실패: " + err.message());
        }
        return;
      }
      case kTrayError:
        actions_.showBox("BELLVANE PC 오류 확인", displayText(board_.status().error));
        return;
      case kTrayOpen:
        if (actions_.open) actions_.open();
        return;
      default:
        return;
    }
  }

  Settings& settings_;
  StatusBoard& board_;
  Clock& clock_;
  TrayHost& host_;
  TrayActions actions_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<size_t> clicks_;
};

}  // namespace

void setTrayReadyHookForTesting(std::function<void(TrayHost&)> fn) {
  std::lock_guard<std::mutex> g(readyHookMu);
  readyHook = std::move(fn);
}

void runTray(Settings& settings, StatusBoard& board, Clock& clock, const Context& ctx,
             const CancelFunc& quit, const TrayActions& actions) {
  std::unique_ptr<TrayHost> host = newTrayHost();
  TrayWorker worker(settings, board, clock, *host, actions);
  // The tray's own end: the worker stops with it, however the tray closed.
  auto [trayCtx, stopTray] = withCancel(ctx);

  TrayHost::Events events;
  events.clicked = [&](size_t item) {
    // Handled here and not queued, because a box could be holding the worker.
    if (item == kTrayQuit) {
      quit();
      host->close();
      return;
    }
    worker.clicked(item);
  };
  events.sessionEnd = [&] {
    logLine("tray: the session ends; stopping");
    if (actions.endSession) {
      actions.endSession();
    } else {
      quit();
    }
    host->close();
  };
  if (Error err =
          host->open(pcTrayIcon(), trayTooltip(settings, board), initialItems(settings), events)) {
    logLine("tray: " + err.message());
  }
  {
    std::lock_guard<std::mutex> g(readyHookMu);
    if (readyHook) readyHook(*host);
  }
  std::thread ticker = startThread("tray worker", [&worker, c = trayCtx] { worker.run(c); });
  // Makes run return when ctx ends from outside the tray.
  uint64_t closeOnEnd = trayCtx.onDone([h = host.get()] { h->close(); });

  host->run();

  // The callback holds a bare host pointer, so it is unregistered while the host still exists.
  trayCtx.removeOnDone(closeOnEnd);
  // Cancelled before the boxes close, so a worker freed from one finds its context ended at the
  // next wait.
  stopTray();
  // A box the worker shows would hold the quit until the user closed it.
  closeNativeErrors();
  ticker.join();
}

}  // namespace bv
