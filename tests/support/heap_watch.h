// Replaces the program's operator new and delete with ones that keep count
// of the heap memory held: the bytes held now, the most held since the last
// reset, and the largest single allocation since then. Include it in exactly
// one source file of a program (a test or benchmark program that measures
// memory); every other allocation passes through unchanged.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "support/heap_counters.h"

namespace bvtest::heap {

// Every block carries its size in front of it.
inline constexpr size_t kHeader = alignof(std::max_align_t);

inline void* allocate(std::size_t n) {
  auto* block = static_cast<char*>(std::malloc(n + kHeader));
  if (block == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(block) = n;
  auto bytes = static_cast<int64_t>(n);
  raise(peakBytes, liveBytes.fetch_add(bytes) + bytes);
  raise(largestBytes, bytes);
  return block + kHeader;
}

inline void release(void* p) noexcept {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - kHeader;
  liveBytes.fetch_sub(static_cast<int64_t>(*reinterpret_cast<std::size_t*>(block)));
  std::free(block);
}

}  // namespace bvtest::heap

void* operator new(std::size_t n) {
  return bvtest::heap::allocate(n);
}
void* operator new[](std::size_t n) {
  return bvtest::heap::allocate(n);
}
void operator delete(void* p) noexcept {
  bvtest::heap::release(p);
}
void operator delete[](void* p) noexcept {
  bvtest::heap::release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  bvtest::heap::release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  bvtest::heap::release(p);
}
