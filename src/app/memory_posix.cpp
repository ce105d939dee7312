// glibc gives each thread that allocates a heap of its own (up to eight per
// core); one is enough for the agent.
#include <malloc.h>

#include "app/memory.h"

namespace bv {

void setUpAllocator() {
  mallopt(M_ARENA_MAX, 1);
}

}  // namespace bv
