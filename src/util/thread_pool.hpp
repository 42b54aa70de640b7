// A pool of named threads that grows on demand and shrinks when idle: a job goes to the thread
// that became idle last, or to a new thread when none is idle (up to a cap), so no job waits
// behind a busy thread while the cap allows another one; a thread idle for the idle limit ends.
// Handing work to the most recently idle thread keeps a steady trickle on the same few threads,
// so the ones a burst started reach their idle limit; once many have ended, the freed heap
// memory is given back to the system. The threads themselves are PoolThreads'; this pool adds
// its cap, the queue behind it and the refusals.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "util/error.hpp"
#include "util/pool_threads.hpp"

namespace qv {

struct ThreadPoolConfig {
  std::string name;  // every thread's name (at most 15 bytes shown by the OS)
  std::size_t max_threads = 1;
  // Jobs that may wait while every thread is busy and the cap is reached; more are refused.
  std::size_t max_queued = static_cast<std::size_t>(-1);
  std::chrono::milliseconds idle_limit{3'000};
  std::string log_target = "qv_util";  // where a job's uncaught exception is logged
};

class ThreadPool : protected PoolThreads {
 public:
  using PoolThreads::Job;

  explicit ThreadPool(ThreadPoolConfig config);
  ~ThreadPool();  // stop()

  // Hands the job to the most recently idle thread, or starts a thread for it when none is idle
  // and the cap allows. With every thread busy at the cap the job waits for the first one to
  // finish (up to max_queued jobs). On an error (no thread could be started, the queue is full,
  // the pool is stopped) the job has been destroyed on the calling thread.
  Status run(Job job);
  // Drops the jobs still waiting, lets running jobs finish and joins every thread. Idempotent.
  // Never called from one of the pool's own threads.
  using PoolThreads::stop;

  using PoolThreads::busy;        // threads running a job
  using PoolThreads::heap_trims;  // times freed heap memory was given back after threads ended
  using PoolThreads::threads;     // live threads, idle or busy

 private:
  void job_failed(const std::exception* e) override;

  const ThreadPoolConfig config_;
};

}  // namespace qv
