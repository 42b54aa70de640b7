// The replaced global operator new and delete (malloc and free underneath) with the armed
// fault and the freed-memory watch of alloc_fault.hpp. Disarmed, an allocation costs one relaxed
// atomic load more; every free scrubs its block.
#include "alloc_fault.hpp"

#include <execinfo.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace qv::test {
namespace {

std::atomic<bool> g_armed{false};
std::atomic<bool> g_fired{false};
std::size_t g_min_size = 0;
char g_prefix[16] = {};
bool g_this_thread_only = false;
pthread_t g_thread{};
std::mutex g_mu;  // taken only while armed, by allocations of at least g_min_size

// Whether this allocation takes the fault (at most one does).
bool take_fault(std::size_t size) {
  if (!g_armed.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(g_mu);
  if (!g_armed.load(std::memory_order_relaxed) || size < g_min_size) return false;
  if (g_this_thread_only) {
    if (!pthread_equal(pthread_self(), g_thread)) return false;
  } else {
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return false;
    if (std::strncmp(name, g_prefix, std::strlen(g_prefix)) != 0) return false;
  }
  g_armed.store(false);
  g_fired.store(true);
  return true;
}

std::atomic<bool> g_watching{false};
// Guards the marker: a block may be freed on another thread (a detached request thread ending
// late, say) while the test sets the next marker.
std::mutex g_watch_mu;
char g_marker[32] = {};
std::size_t g_marker_len = 0;
std::atomic<std::size_t> g_marked_blocks{0};

bool holds_marker(const void* p, std::size_t size) {
  std::lock_guard lock(g_watch_mu);
  return g_watching.load() && memmem(p, size, g_marker, g_marker_len) != nullptr;
}

// Every block is scrubbed as it is given back, watched or not. Otherwise a block freed before the
// watch began (the test's own copies of the request, say) could come back from malloc with the
// marker still in it, and be blamed on whoever allocated it next without writing there.
void release(void* p) noexcept {
  if (!p) return;
  const std::size_t size = malloc_usable_size(p);
  if (g_watching.load(std::memory_order_acquire) && holds_marker(p, size)) {
    g_marked_blocks.fetch_add(1);
    // Where the copy was freed from, for the failure's reader.
    void* frames[32];
    const int depth = backtrace(frames, 32);
    static constexpr char kLine[] = "alloc_fault: a freed block held the watched marker, freed at:\n";
    (void)!::write(2, kLine, sizeof kLine - 1);
    backtrace_symbols_fd(frames, depth, 2);
  }
  explicit_bzero(p, size);
  std::free(p);
}

void* allocate(std::size_t size) {
  if (take_fault(size)) throw std::bad_alloc();
  if (size == 0) size = 1;
  void* p = std::malloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void arm_allocation_fault(const std::string& thread_prefix, std::size_t min_size) {
  std::lock_guard lock(g_mu);
  g_min_size = min_size;
  std::memset(g_prefix, 0, sizeof g_prefix);
  std::strncpy(g_prefix, thread_prefix.c_str(), sizeof g_prefix - 1);
  g_this_thread_only = thread_prefix.empty();
  g_thread = pthread_self();
  g_fired.store(false);
  g_armed.store(true);
}

bool allocation_fault_fired() {
  return g_fired.load();
}

void disarm_allocation_fault() {
  std::lock_guard lock(g_mu);
  g_armed.store(false);
}

void watch_freed_memory(const std::string& marker) {
  std::lock_guard lock(g_watch_mu);
  std::memset(g_marker, 0, sizeof g_marker);
  g_marker_len = std::min(marker.size(), sizeof g_marker - 1);
  std::memcpy(g_marker, marker.data(), g_marker_len);
  g_marked_blocks.store(0);
  g_watching.store(true, std::memory_order_release);
}

std::size_t stop_watching_freed_memory() {
  std::lock_guard lock(g_watch_mu);
  g_watching.store(false);
  return g_marked_blocks.load();
}

}  // namespace qv::test

void* operator new(std::size_t size) {
  return qv::test::allocate(size);
}
void* operator new[](std::size_t size) {
  return qv::test::allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return qv::test::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return qv::test::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  qv::test::release(p);
}
void operator delete[](void* p) noexcept {
  qv::test::release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  qv::test::release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  qv::test::release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  qv::test::release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  qv::test::release(p);
}
