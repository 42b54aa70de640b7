// The threads of a growing and shrinking pool, shared by the thread pool and the HTTP server's
// connection workers: the worker list, the idle ones (most recently idle last, each with its own
// wake-up, so a new job goes to the thread that became idle last and the ones a burst started
// reach their idle limit), the jobs waiting for a thread, the lock, the idle endings above a base
// that never ends, the joining of ended threads as the pool goes, the heap trim after a shrink,
// and the joining stop. A pool derives from it and keeps only how it places a job and how it
// logs a job that failed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/error.hpp"
#include "util/heap_trim.hpp"

namespace qv {

class PoolThreads {
 public:
  using Job = std::move_only_function<void()>;

  PoolThreads(const PoolThreads&) = delete;
  PoolThreads& operator=(const PoolThreads&) = delete;

  // Drops the jobs still waiting, lets running jobs finish and joins every thread. Idempotent.
  // Never called from one of the pool's own threads.
  void stop();

  std::size_t threads();     // live threads, idle or busy
  std::size_t busy();        // threads handed a job that has not returned yet
  std::size_t heap_trims();  // times freed heap memory was given back after threads ended

 protected:
  // Every thread is named `name`; the first `base` threads never end for being idle, the others
  // end once idle for `idle_limit`.
  PoolThreads(std::string name, std::size_t base, std::chrono::milliseconds idle_limit);
  // The derived pool has called stop() in its own destructor (its threads call job_failed()).
  ~PoolThreads();

  // Called on a pool thread, inside the handler, for a job that let an exception out: `e` is
  // it, or nullptr when it is no std::exception. The thread and the pool go on.
  virtual void job_failed(const std::exception* e) = 0;

  // Places a job under the lock: `place(job, ended)` hands it on with the calls below (taking
  // the threads that ended into `ended` with reap_locked when it wants them joined) or leaves it
  // in `job`, refused. The ended threads are joined, then a refused job destroyed, without the
  // lock.
  template <typename Place>
  Status submit(Job job, Place&& place) {
    std::vector<std::thread> ended;
    Status status;
    try {
      std::lock_guard lock(mutex_);
      status = place(job, ended);
    } catch (...) {
      // A std::bad_alloc out of `place` (a thread's record, the queue) goes on to the caller,
      // but the threads already taken are joined first: a joinable thread destroyed would end
      // the process.
      join_all(ended);
      throw;
    }
    join_all(ended);
    return status;
  }

  // The calls below are made under the lock (in submit's `place`, or holding mutex_).
  // Takes the threads that have ended out of the list, to be joined without the lock.
  void reap_locked(std::vector<std::thread>& out);
  // Hands the job to the most recently idle thread, counted busy: the ones idle longest stay
  // untouched and reach their idle limit. False (the job left in place) when none is idle.
  bool hand_to_idle_locked(Job& job);
  // Starts a thread on the job, counted busy. On an error the job is left in `job`; a
  // std::bad_alloc for the thread's record comes out with the job untouched.
  Status start_thread_locked(Job& job);
  // Starts a thread with no job (one of the base, started ahead of work); it waits as idle.
  Status start_idle_thread_locked();
  // Room for every thread among the idle ones, so that becoming idle never allocates; may
  // throw std::bad_alloc.
  void reserve_idle_locked();
  // Queues a job for the first thread to be free; may throw std::bad_alloc.
  void queue_locked(Job job) { waiting_.push_back(std::move(job)); }
  std::size_t queued_locked() const { return waiting_.size(); }
  std::size_t threads_locked() const { return live_; }
  std::size_t base_threads() const { return base_; }
  bool stopping_locked() const { return stopping_; }

  std::mutex mutex_;

 private:
  struct Worker {
    std::condition_variable wake;
    Job job;  // set by hand_to_idle_locked() for an idle worker
    std::thread thread;
    bool done = false;  // the loop has ended; joined by the next thread to end, submit() or stop()
  };
  using WorkerIt = std::list<Worker>::iterator;

  static void join_all(std::vector<std::thread>& threads);
  Status launch_locked(Job& job);
  void work(WorkerIt self);
  void run_job(Job& job);
  // Ends the calling thread's record after its loop: the trim after a shrink, the joining of
  // the threads that ended before it, counting as done.
  void finish(std::unique_lock<std::mutex>& lock, WorkerIt self);

  const std::string name_;
  const std::size_t base_;
  const std::chrono::milliseconds idle_limit_;
  std::list<Worker> workers_;
  std::vector<WorkerIt> idle_;  // most recently idle last
  std::deque<Job> waiting_;     // jobs for the first thread to be free
  std::size_t live_ = 0;        // threads not yet done
  std::size_t busy_ = 0;
  std::size_t ended_ = 0;  // done threads not yet reaped
  ShrinkTrim trim_;
  bool stopping_ = false;
};

}  // namespace qv
