// The connection worker pool: workers started when no worker is free and ended after an idle
// period, down to a core that always stays. One worker serves one connection. A new connection
// goes to the worker that became idle last, so under a steady trickle the same few workers
// serve it and the ones a flood started reach their idle time and end. An ending worker joins
// the workers that ended before it, so after a flood the threads and their stacks go back to
// the base at once, not at the next connection; once many have ended the freed heap memory is
// given back to the system. The threads themselves are qv::PoolThreads'; this pool adds its
// core, the idle room reserved so that waiting never allocates, and the connection jobs' errors.
#pragma once

#include <chrono>
#include <cstddef>

#include "util/error.hpp"
#include "util/pool_threads.hpp"

namespace qv::http {

class WorkerPool : protected PoolThreads {
 public:
  using PoolThreads::Job;

  WorkerPool(std::size_t core_workers, std::chrono::milliseconds extra_idle);
  ~WorkerPool();  // stop()

  // Starts the core workers.
  Status start();
  // Hands a job to the most recently idle worker, or starts a new worker when none is idle (the
  // error says that no worker could be started; the job then waits for a busy one). After stop
  // the job is destroyed at once.
  Status run(Job job);
  // Drops queued jobs, waits for running jobs to return and joins every worker.
  using PoolThreads::stop;
  std::size_t worker_count() { return threads(); }
  // How many times the pool has given freed heap memory back after shrinking.
  using PoolThreads::heap_trims;

 private:
  // Starts a worker on `job` (none: a core worker); when none can start, the job waits for a
  // busy worker.
  Status spawn_locked(Job job);
  void job_failed(const std::exception* e) override;
};

}  // namespace qv::http
