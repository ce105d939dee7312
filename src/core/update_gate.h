// What the updater may do when: the update window of the configuration, and
// where updates come from (the configured manifest and key, else the
// build's own pair).
#pragma once

#include <cstdint>
#include <mutex>

#include "base/context.h"
#include "core/defaults.h"
#include "core/settings.h"
#include "core/status_board.h"

namespace bv {

// Whether the update window [start, end) contains the time, in Korea time.
bool updateWindowContains(int64_t start, int64_t end, TimePoint t);

class UpdateGate {
 public:
  // Sets the update status word: "configured" with a source, else
  // "not_configured".
  UpdateGate(Settings& settings, StatusBoard& board);
  UpdateGate(const UpdateGate&) = delete;
  UpdateGate& operator=(const UpdateGate&) = delete;

  bool updateWindowOpen(TimePoint t);
  // The configured manifest URL and key when both are set, else the
  // built-in pair; empty when neither exists.
  UpdateSource updateSource();
  // Replaces the build's own source (tests; the status word follows).
  void setBuiltinUpdateSource(UpdateSource source);

 private:
  UpdateSource sourceOf(const Config& cfg);

  Settings& settings_;
  StatusBoard& board_;
  std::mutex mu_;
  UpdateSource builtin_;  // guarded by mu_
};

}  // namespace bv
