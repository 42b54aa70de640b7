// Giving freed heap memory back to the system after a growing and shrinking pool has shrunk:
// each thread that served work leaves freed blocks in the C library's heaps, one arena per busy
// thread, which a process keeps until it asks for them to be released. When to trim, the trim
// itself, and the cap on the arenas.
#pragma once

#include <chrono>
#include <cstddef>

namespace qv {

// Counts the threads a pool has ended since its last trim and says when to trim: once
// `batch` threads have ended, or when the pool is back at its base size with at least one
// ended since, or, when work keeps the pool above its base, at the first job finished once no
// thread has ended for `settle` (the tail of a shrink would otherwise stay untrimmed for as
// long as the traffic lasts). Not thread-safe: used under the pool's own lock.
class ShrinkTrim {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kDefaultBatch = 16;
  static constexpr std::chrono::milliseconds kDefaultSettle{1000};
  explicit ShrinkTrim(std::size_t batch = kDefaultBatch,
                      std::chrono::milliseconds settle = kDefaultSettle)
      : batch_(batch), settle_(settle) {}

  // One thread ended at `now`, leaving `live` threads against a base of `base`; true when the
  // caller should call trim_freed_heap() (after letting its lock go).
  bool thread_ended(std::size_t live, std::size_t base, Clock::time_point now = Clock::now());
  // A job finished at `now`; true when the caller should trim: threads ended since the last
  // trim and none for the settle time.
  bool job_finished(Clock::time_point now);
  std::size_t trims() const { return trims_; }

 private:
  bool trim_now();

  std::size_t batch_;
  std::chrono::milliseconds settle_;
  std::size_t ended_since_trim_ = 0;
  Clock::time_point last_end_{};
  std::size_t trims_ = 0;
};

// Releases the free memory of every heap arena to the system (malloc_trim(0)). Takes about a
// millisecond per arena; never called under a lock that other threads wait on.
void trim_freed_heap();

// The C library makes a heap arena for each thread that allocates while the others are busy,
// up to eight per core, and keeps each arena's pages once it has one: after a flood of several
// hundred threads, tens of MiB stay resident that no trim gives back. Called first thing by a
// server's main, before any thread starts, this caps the arenas at kHeapArenas (threads share
// them beyond that); MALLOC_ARENA_MAX in the environment, when set, is left to rule.
inline constexpr int kHeapArenas = 4;
void limit_heap_arenas();

}  // namespace qv
