// Allocation hooks for the tests of this folder only (this binary replaces the global operator
// new and delete):
// - out of memory on demand: an armed fault makes one allocation of at least a given size, on a
//   thread whose name starts with a given prefix, throw std::bad_alloc. This is how the tests
//   make a thread of the server fail the way a large reply or body can fail in production;
// - a watch on freed memory: while it is on, every block given back is searched for a marker,
//   to show that copies of a secret are wiped before their memory is freed.
#pragma once

#include <cstddef>
#include <string>

namespace qv::test {

// Arms one fault: the next allocation of at least `min_size` bytes on a thread whose name
// (as the OS shows it) starts with `thread_prefix` throws std::bad_alloc. An empty prefix
// means the calling thread only.
void arm_allocation_fault(const std::string& thread_prefix, std::size_t min_size);
// True once the armed fault has fired.
bool allocation_fault_fired();
// Disarms a fault that did not fire.
void disarm_allocation_fault();

// Starts counting freed blocks that contain `marker` (at most 31 bytes).
void watch_freed_memory(const std::string& marker);
// Stops counting; gives the number of freed blocks that held the marker.
std::size_t stop_watching_freed_memory();

}  // namespace qv::test
