// The counters of support/heap_watch.h: the heap memory held now, the most
// held since the last reset, and the largest single allocation since then.
// They count only in a program one of whose source files includes
// heap_watch.h; any other file of that program reads them through this one.
#pragma once

#include <atomic>
#include <cstdint>

namespace bvtest::heap {

inline std::atomic<int64_t> liveBytes{0};
inline std::atomic<int64_t> peakBytes{0};
inline std::atomic<int64_t> largestBytes{0};

// Starts a measurement: the peak is what is held now, the largest none.
inline void reset() {
  peakBytes = liveBytes.load();
  largestBytes = 0;
}

inline void raise(std::atomic<int64_t>& most, int64_t value) {
  int64_t seen = most.load(std::memory_order_relaxed);
  while (value > seen && !most.compare_exchange_weak(seen, value)) {
  }
}

}  // namespace bvtest::heap
