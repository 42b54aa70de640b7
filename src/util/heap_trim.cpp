// When a shrinking pool trims the heap, and the trim itself.
#include "util/heap_trim.hpp"

#include <malloc.h>

namespace qv {

bool ShrinkTrim::thread_ended(std::size_t live, std::size_t base) {
  ++ended_since_trim_;
  if (ended_since_trim_ < batch_ && live > base) return false;
  ended_since_trim_ = 0;
  ++trims_;
  return true;
}

void trim_freed_heap() {
  ::malloc_trim(0);
}

}  // namespace qv
