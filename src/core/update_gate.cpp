/*
 * Answers whether a moment lies in the daily update window and which manifest and key pair updates
 * come from. Each query asks Settings for the configuration anew; the built-in pair is the only
 * value kept here, guarded by mu_. The status word is written at construction and when the
 * built-in pair is replaced.
 */
#include "core/update_gate.h"

#include <utility>

#include "base/kst.h"

namespace bv {

bool updateWindowContains(int64_t start, int64_t end, TimePoint t) {
  auto inRange = [](int64_t v) { return v >= 0 && v <= 1439; };
  if (!inRange(start) || !inRange(end) || start == end) return false;
  std::tm k = kstTime(t);
  int64_t m = k.tm_hour * 60 + k.tm_min;
  if (start < end) return start <= m && m < end;
  // A start later than the end wraps past midnight: 1380 to 120 contains 23:30 (1410) and 01:00
  // (60), but not 02:00 (120).
  return m >= start || m < end;
}

UpdateGate::UpdateGate(Settings& settings, StatusBoard& board)
    : settings_(settings), board_(board), builtin_(builtinUpdateSource()) {
  board_.setUpdateStatus(sourceOf(settings_.config()).empty() ? "not_configured" : "configured");
}

bool UpdateGate::updateWindowOpen(TimePoint t) {
  Config cfg = settings_.config();
  return updateWindowContains(cfg.startMinute, cfg.endMinute, t);
}

UpdateSource UpdateGate::updateSource() {
  return sourceOf(settings_.config());
}

// A configured pair wins; half a pair counts as none, and the build's own
// source (if it carries one) is used instead.
UpdateSource UpdateGate::sourceOf(const Config& cfg) {
  if (!cfg.updateManifestURL.empty() && !cfg.updatePublicKey.empty())
    return {cfg.updateManifestURL, cfg.updatePublicKey};
  std::lock_guard<std::mutex> g(mu_);
  if (!builtin_.empty()) return builtin_;
  return {};
}

void UpdateGate::setBuiltinUpdateSource(UpdateSource source) {
  Config cfg = settings_.config();
  std::lock_guard<std::mutex> g(mu_);
  builtin_ = std::move(source);
  // sourceOf locks mu_ itself and must not be called while it is held, so its rule is repeated
  // here.
  bool none = builtin_.empty() && (cfg.updateManifestURL.empty() || cfg.updatePublicKey.empty());
  board_.setUpdateStatus(none ? "not_configured" : "configured");
}

}  // namespace bv
