// Runs a function when the scope ends, on every way out (a return, or an
// exception on its way to the catch boundary). Move-only: a moved-from guard
// does nothing, so the function runs once.
//
//   ScopeExit closer([&] { body.close(); });
//   ...
//   closer.dismiss();  // the work is kept: nothing to undo
#pragma once

#include <utility>

namespace bv {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F fn) noexcept(noexcept(F(std::move(fn)))) : fn_(std::move(fn)) {}
  ScopeExit(ScopeExit&& o) noexcept(noexcept(F(std::move(o.fn_))))
      : fn_(std::move(o.fn_)), armed_(std::exchange(o.armed_, false)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ScopeExit& operator=(ScopeExit&&) = delete;
  ~ScopeExit() {
    if (armed_) fn_();
  }

  // The function will not run.
  void dismiss() noexcept { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace bv
