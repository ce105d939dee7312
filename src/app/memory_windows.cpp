// The process heap is already one heap for every thread.
#include "app/memory.h"

namespace bv {

void setUpAllocator() {}

}  // namespace bv
