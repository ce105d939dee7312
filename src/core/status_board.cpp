/*
 * Holds the connection flag, the error texts and the update word, changed under the exclusive
 * lock, and merges them on request with the configuration and the players' report into one
 * snapshot. The parts are read one after another, so a snapshot can span neighbouring moments.
 */
#include "core/status_board.h"

#include <mutex>
#include <utility>

namespace bv {

void StatusBoard::attachPlayers(PlayerStatusSource* players) {
  std::unique_lock<std::shared_mutex> g(mu_);
  players_ = players;
}

AgentStatus StatusBoard::status() {
  AgentStatus s;
  // Read before taking this lock: the settings lock comes first in the lock order, and nesting the
  // two the other way round could deadlock.
  Config c = settings_.config();
  PlayerStatusSource* players = nullptr;
  {
    std::shared_lock<std::shared_mutex> g(mu_);
    s.connected = connected_;
    // A general error hides an update error; once markConnected or clearError empties it, the
    // update error shows again.
    s.error = errText_.empty() ? updateErr_ : errText_;
    s.updateStatus = updateStatus_;
    players = players_;
  }
  s.version = version_;
  s.active = c.active;
  s.ttsVol = c.ttsVolume;
  s.mp3Vol = c.musicVolume;
  s.duckVol = c.duckVolume;
  s.wnVolume = c.wnVolume;
  s.wn2Volume = c.wn2Volume;
  // Outside the lock: the players answer under the engine's own.
  if (players != nullptr) {
    PlayerReport p = players->playerReport(c);
    s.sdState = std::move(p.sdState);
    s.wn2 = std::move(p.wn2);
    s.music = p.music;
    s.voice = p.voice;
  }
  return s;
}

void StatusBoard::setError(const Error& err) {
  std::unique_lock<std::shared_mutex> g(mu_);
  errText_ = err ? err.message() : "";
}

void StatusBoard::clearError(const std::string& text) {
  std::unique_lock<std::shared_mutex> g(mu_);
  if (errText_ == text) errText_.clear();
}

std::string StatusBoard::errorText() {
  std::shared_lock<std::shared_mutex> g(mu_);
  return errText_;
}

void StatusBoard::setUpdateError(const Error& err) {
  std::unique_lock<std::shared_mutex> g(mu_);
  if (err) {
    updateErr_ = err.message();
    updateStatus_ = "error";
  } else {
    // Clears the text only: the word "error" stays until setUpdateStatus replaces it.
    updateErr_.clear();
  }
}

void StatusBoard::setUpdateStatus(const std::string& word) {
  std::unique_lock<std::shared_mutex> g(mu_);
  updateStatus_ = word;
}

std::string StatusBoard::currentUpdateStatus() {
  std::shared_lock<std::shared_mutex> g(mu_);
  return updateStatus_;
}

void StatusBoard::markConnected() {
  std::unique_lock<std::shared_mutex> g(mu_);
  connected_ = true;
  errText_.clear();
}

void StatusBoard::markDisconnected() {
  std::unique_lock<std::shared_mutex> g(mu_);
  connected_ = false;
}

bool StatusBoard::isConnected() {
  std::shared_lock<std::shared_mutex> g(mu_);
  return connected_;
}

}  // namespace bv
