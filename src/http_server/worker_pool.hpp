// The connection worker pool: workers started when no worker is free and ended after an idle
// period, down to a core that always stays. One worker serves one connection. A new connection
// goes to the worker that became idle last, so under a steady trickle the same few workers
// serve it and the ones a flood started reach their idle time and end. An ending worker joins
// the workers that ended before it, so after a flood the threads and their stacks go back to
// the base at once, not at the next connection; once many have ended the freed heap memory is
// given back to the system.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "util/error.hpp"
#include "util/heap_trim.hpp"

namespace qv::http {

class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  WorkerPool(std::size_t core_workers, std::chrono::milliseconds extra_idle);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();  // stop()

  // Starts the core workers.
  Status start();
  // Hands a job to the most recently idle worker, or starts a new worker when none is idle (the
  // error says that no worker could be started; the job then waits for a busy one). After stop
  // the job is destroyed at once.
  Status run(Job job);
  // Drops queued jobs, waits for running jobs to return and joins every worker.
  void stop();
  std::size_t worker_count();
  // How many times the pool has given freed heap memory back after shrinking.
  std::size_t heap_trims();

 private:
  struct Worker {
    std::condition_variable wake;
    Job job;  // set by run() for an idle worker
    std::thread thread;
    bool done = false;  // the loop has ended; joined by the next worker to end, run() or stop()
  };
  using WorkerIt = std::list<Worker>::iterator;

  Status spawn_locked(Job job);
  void work(WorkerIt self);
  // Takes the threads of ended workers out of the list, to be joined without the lock.
  void join_finished_locked(std::vector<std::thread>& out);

  const std::size_t core_workers_;
  const std::chrono::milliseconds extra_idle_;
  std::mutex mutex_;
  std::list<Worker> workers_;
  std::vector<WorkerIt> idle_;  // most recently idle last
  std::deque<Job> jobs_;        // jobs for which no worker could be started
  std::size_t live_ = 0;        // workers not yet done
  std::size_t finished_ = 0;    // done workers not yet joined
  ShrinkTrim trim_;
  bool stopping_ = false;
};

}  // namespace qv::http
