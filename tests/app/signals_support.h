// What the signal tests of both platforms share.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "app/signals.h"
#include "base/context.h"
#include "gtest/gtest.h"

namespace bv::sigtest {

// A registration whose callback releases it, the way a stopping agent does.
// raiseOnce delivers one interrupt to this process. After the release a
// second interrupt reaches the handler that was there before.
inline void releaseFromInsideTheCallback(const std::function<void()>& raiseOnce,
                                         std::chrono::milliseconds patience) {
  // Shared with the callback, whose thread may still be finishing when the
  // test returns.
  struct State {
    std::mutex mu;
    std::function<void()> release;
    Event done;
  };
  auto st = std::make_shared<State>();
  {
    std::lock_guard<std::mutex> g(st->mu);
    st->release = notifySignals([st] {
      std::lock_guard<std::mutex> g(st->mu);
      auto release = std::move(st->release);  // no cycle through st
      release();
      st->done.set();
    });
  }
  ASSERT_NO_FATAL_FAILURE(raiseOnce());
  ASSERT_EQ(st->done.wait(Context(), patience), WaitResult::kEvent);
  ASSERT_NO_FATAL_FAILURE(raiseOnce());
}

}  // namespace bv::sigtest
