// When a shrinking pool trims the heap, and the trim itself.
#include "util/heap_trim.hpp"

#include <malloc.h>

#include <cstdlib>

namespace qv {

// Both event methods only decide; the caller does the trimming. A yes from either goes through
// trim_now, which zeroes the count, so the same ended threads do not ask twice.
bool ShrinkTrim::thread_ended(std::size_t live, std::size_t base, Clock::time_point now) {
  ++ended_since_trim_;
  last_end_ = now;
  if (ended_since_trim_ < batch_ && live > base) return false;
  return trim_now();
}

bool ShrinkTrim::job_finished(Clock::time_point now) {
  if (ended_since_trim_ == 0 || now - last_end_ < settle_) return false;
  return trim_now();
}

bool ShrinkTrim::trim_now() {
  ended_since_trim_ = 0;
  ++trims_;
  return true;
}

void trim_freed_heap() {
  ::malloc_trim(0);
}

void limit_heap_arenas() {
  // Any value counts, even an empty one.
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  (void)::mallopt(M_ARENA_MAX, kHeapArenas);
}

}  // namespace qv
