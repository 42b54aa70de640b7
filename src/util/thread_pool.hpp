// A pool of named threads that grows on demand and shrinks when idle: a job goes to the thread
// that became idle last, or to a new thread when none is idle (up to a cap), so no job waits
// behind a busy thread while the cap allows another one; a thread idle for the idle limit ends.
// Handing work to the most recently idle thread keeps a steady trickle on the same few threads,
// so the ones a burst started reach their idle limit; once many have ended, the freed heap
// memory is given back to the system.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/error.hpp"
#include "util/heap_trim.hpp"

namespace qv {

struct ThreadPoolConfig {
  std::string name;  // every thread's name (at most 15 bytes shown by the OS)
  std::size_t max_threads = 1;
  // Jobs that may wait while every thread is busy and the cap is reached; more are refused.
  std::size_t max_queued = static_cast<std::size_t>(-1);
  std::chrono::milliseconds idle_limit{3'000};
  std::string log_target = "qv_util";  // where a job's uncaught exception is logged
};

class ThreadPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit ThreadPool(ThreadPoolConfig config);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();  // stop()

  // Hands the job to the most recently idle thread, or starts a thread for it when none is idle
  // and the cap allows. With every thread busy at the cap the job waits for the first one to
  // finish (up to max_queued jobs). On an error (no thread could be started, the queue is full,
  // the pool is stopped) the job has been destroyed on the calling thread.
  Status run(Job job);
  // Drops the jobs still waiting, lets running jobs finish and joins every thread. Idempotent.
  // Never called from one of the pool's own threads.
  void stop();

  std::size_t threads();     // live threads, idle or busy
  std::size_t busy();        // threads running a job
  std::size_t heap_trims();  // times freed heap memory was given back after threads ended

 private:
  struct Worker {
    std::condition_variable wake;
    Job job;  // set by run() for an idle worker
    std::thread thread;
    bool done = false;  // the loop has ended; joined by the next thread to end, run() or stop()
  };
  using WorkerIt = std::list<Worker>::iterator;

  void work(WorkerIt self);
  // Takes the threads that have ended out of the list, to be joined without the lock.
  void reap_locked(std::vector<std::thread>& out);

  const ThreadPoolConfig config_;
  std::mutex mutex_;
  std::list<Worker> workers_;
  std::vector<WorkerIt> idle_;  // most recently idle last
  std::deque<Job> queued_;
  std::size_t live_ = 0;
  std::size_t busy_ = 0;
  std::size_t ended_ = 0;  // done workers not yet reaped
  ShrinkTrim trim_;
  bool stopping_ = false;
};

}  // namespace qv
