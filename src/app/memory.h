// The process's memory allocator, set up once at the start of main.
#pragma once

namespace bv {

// The agent spends its life idle, with a dozen threads that allocate little
// and rarely at the same time: one heap for all of them keeps fewer
// half-used pages resident than a heap per thread. Large blocks (decoded
// clips) come from the system directly either way.
void setUpAllocator();

}  // namespace bv
