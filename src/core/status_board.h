// The state texts the status and the tray show (the agent's last error, the
// updater's error and status word, the broker connection) and the status
// record itself, with the configuration in force and the players' side.
#pragma once

#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "core/settings.h"
#include "core/status.h"

namespace bv {

class StatusBoard {
 public:
  // version: the agent's, as the status and the updater tell it.
  StatusBoard(Settings& settings, std::string version)
      : settings_(settings), version_(std::move(version)) {}
  StatusBoard(const StatusBoard&) = delete;
  StatusBoard& operator=(const StatusBoard&) = delete;

  const std::string& version() const { return version_; }
  // The players' side of the status (nullptr detaches it).
  void attachPlayers(PlayerStatusSource* players);
  AgentStatus status();

  void setError(const Error& err);
  // Empties the error text if it still reads `text`: a worker whose trouble
  // has passed takes back its own error, never a later one of another.
  void clearError(const std::string& text);
  std::string errorText();
  void setUpdateError(const Error& err);
  void setUpdateStatus(const std::string& word);
  std::string currentUpdateStatus();

  // The broker websocket came up (the last error is cleared) or went down.
  void markConnected();
  void markDisconnected();
  bool isConnected();

 private:
  Settings& settings_;
  const std::string version_;
  mutable std::shared_mutex mu_;
  PlayerStatusSource* players_ = nullptr;
  std::string errText_;
  std::string updateErr_;
  std::string updateStatus_;
  bool connected_ = false;
};

}  // namespace bv
