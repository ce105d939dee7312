#include "core/activation_state.h"

namespace bv {

ActivationState::ActivationState() = default;
ActivationState::~ActivationState() = default;

ActivationState::Channels& ActivationState::channels() {
  std::lock_guard<std::mutex> g(mu_);
  if (!channels_) channels_ = std::make_unique<Channels>();
  return *channels_;
}

void ActivationState::request(ActivationKind kind) {
  if (kind == ActivationKind::kNone) return;
  Channels& ch = channels();
  {
    std::lock_guard<std::mutex> g(mu_);
    if (kind == ActivationKind::kProtocol) pending_.protocol = true;
  }
  // The flag is set first: a worker woken by this signal finds it.
  ch.wake.set();
}

PendingActivations ActivationState::take() {
  std::lock_guard<std::mutex> g(mu_);
  PendingActivations taken = pending_;
  pending_ = PendingActivations{};
  return taken;
}

WaitResult ActivationState::awaitRequest(const Context& ctx) {
  Event& wake = channels().wake;
  WaitResult r = wake.wait(ctx);
  // Consumed before the flags are taken: a request that sets its flag after
  // this finds the slot empty and leaves a new wake-up.
  if (r == WaitResult::kEvent) wake.reset();
  return r;
}

void ActivationState::markReady() {
  channels().ready.set();
}

bool ActivationState::ready() {
  return channels().ready.isSet();
}

WaitResult ActivationState::awaitReady(const Context& ctx, Duration limit, Clock& clock) {
  return channels().ready.wait(ctx, limit, clock);
}

}  // namespace bv
