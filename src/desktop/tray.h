// The notification-area icon and its menu: the PC's device number, its
// state, the server connection and the last error, and the actions copy,
// open, show the error and quit.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace bv {

class Settings;
class StatusBoard;

// The menu's items, top to bottom; a separator lies above kTrayQuit.
enum TrayItem : size_t {
  kTrayDeviceNumber,
  kTrayCopy,
  kTrayState,
  kTrayOpen,
  kTrayConnection,
  kTrayError,
  kTrayQuit,
  kTrayItemCount,
};

struct TrayMenuItem {
  std::string title;
  std::string hover;
  bool enabled = false;
};

// What the tray does beyond its own items.
struct TrayActions {
  // "BELLVANE 열기": queues an open request and returns at once.
  std::function<void()> open;
  // The user's session ends (log-off, shut-down): stops the agent and
  // returns once it has stopped. Without one the run is just cancelled.
  std::function<void()> endSession;
  // Shows a message box (title, text) and returns when it is closed;
  // showNativeError when unset.
  std::function<void(const std::string&, const std::string&)> showBox;
};

// Runs the tray on the calling thread until the user quits (then `quit` is
// called), the session ends or ctx ends. It shows the device number and
// state of the settings and the status of the board (which records its own
// failures), refreshed every two seconds on the clock.
void runTray(Settings& settings, StatusBoard& board, Clock& clock, const Context& ctx,
             const CancelFunc& quit, const TrayActions& actions = {});

// The platform's side of the tray: the icon, the menu and the loop of the
// thread that owns them. open and run are called on that thread; the item
// and tooltip changes and close come from any thread.
class TrayHost {
 public:
  struct Events {
    std::function<void(size_t item)> clicked;  // on the tray thread
    std::function<void()> sessionEnd;          // on the tray thread
  };

  virtual ~TrayHost() = default;
  // Shows the icon with the tooltip and builds the menu. An icon the system
  // refuses is an error; the tray runs on without it.
  virtual Error open(const std::vector<uint8_t>& icon, const std::string& tooltip,
                     const std::vector<TrayMenuItem>& items, Events events) = 0;
  // The tray thread's loop, until close.
  virtual void run() = 0;
  virtual void setItem(size_t item, const std::string& title, bool enabled) = 0;
  virtual void setTooltip(const std::string& text) = 0;
  // Removes the icon and ends run; any number of times, from any thread.
  virtual void close() = 0;

  // What tests see and do, from any thread: the menu as shown, a choice of
  // an item (as the user makes it), the end of the session (returns when the
  // tray has handled it).
  virtual std::vector<TrayMenuItem> items() = 0;
  virtual std::string tooltip() = 0;
  virtual bool iconShown() = 0;
  virtual void click(size_t item) = 0;
  virtual void endSession() = 0;
};

std::unique_ptr<TrayHost> newTrayHost();

// Tests: fn runs on the tray thread once the tray is up, with the host it
// may use until runTray returns; nullptr removes it.
void setTrayReadyHookForTesting(std::function<void(TrayHost&)> fn);

}  // namespace bv
