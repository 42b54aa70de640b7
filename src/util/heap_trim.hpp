// What the growing and shrinking thread pools share when their threads end: taking ended threads
// out of the pool's list to be joined, and giving freed heap memory back to the system after a
// pool has shrunk (each thread that served work leaves freed blocks in the C library's heaps, one
// arena per busy thread, which a process keeps until it asks for them to be released).
#pragma once

#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

namespace qv {

// Moves the threads of the workers whose loop has ended (`done`) out of `workers` into `out`, to
// be joined once the pool's lock is let go. Used under the pool's lock.
template <typename WorkerList>
void take_ended_threads(WorkerList& workers, std::vector<std::thread>& out) {
  for (auto it = workers.begin(); it != workers.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    out.push_back(std::move(it->thread));
    it = workers.erase(it);
  }
}

// Counts the threads a pool has ended since its last trim and says when to trim: once
// `batch` threads have ended, or when the pool is back at its base size with at least one
// ended since. Not thread-safe: used under the pool's own lock.
class ShrinkTrim {
 public:
  static constexpr std::size_t kDefaultBatch = 16;
  explicit ShrinkTrim(std::size_t batch = kDefaultBatch) : batch_(batch) {}

  // One thread ended, leaving `live` threads against a base of `base`; true when the caller
  // should call trim_freed_heap() (after letting its lock go).
  bool thread_ended(std::size_t live, std::size_t base);
  std::size_t trims() const { return trims_; }

 private:
  std::size_t batch_;
  std::size_t ended_since_trim_ = 0;
  std::size_t trims_ = 0;
};

// Releases the free memory of every heap arena to the system (malloc_trim(0)). Takes about a
// millisecond per arena; never called under a lock that other threads wait on.
void trim_freed_heap();

}  // namespace qv
