// The connection worker pool: a fixed core of workers that always stay, extra workers started
// when no worker is free and ended after an idle period. One worker serves one connection. An
// ending worker joins the workers that ended before it, so after a flood the threads and their
// stacks go back to the base at once, not at the next connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "util/error.hpp"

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
  // Hands a job to a free worker, or starts a new worker when none is free (the error says that
  // no worker could be started; the job then waits for a busy one). After stop the job is
  // destroyed at once.
  Status run(Job job);
  // Drops queued jobs, waits for running jobs to return and joins every worker.
  void stop();
  std::size_t worker_count();

 private:
  Status spawn_locked(bool core);
  void work(std::uint64_t id, bool core);
  // Takes the threads of ended workers out of the list, to be joined without the lock.
  void join_finished_locked(std::vector<std::thread>& out);

  const std::size_t core_workers_;
  const std::chrono::milliseconds extra_idle_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<Job> jobs_;
  std::map<std::uint64_t, std::thread> workers_;
  std::vector<std::uint64_t> finished_;
  std::uint64_t next_id_ = 0;
  std::size_t waiting_ = 0;
  bool stopping_ = false;
};

}  // namespace qv::http
