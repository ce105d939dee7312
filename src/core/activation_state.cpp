#include "core/activation_state.h"

namespace bv {

void ActivationState::queue(ActivationKind kind) {
  if (kind == ActivationKind::kNone) return;
  std::lock_guard<std::mutex> g(mu_);
  pending_++;
}

void ActivationState::markReady() {
  std::lock_guard<std::mutex> g(mu_);
  ready_ = true;
}

bool ActivationState::ready() {
  std::lock_guard<std::mutex> g(mu_);
  return ready_;
}

int ActivationState::pending() {
  std::lock_guard<std::mutex> g(mu_);
  return pending_;
}

}  // namespace bv
