// The growing and shrinking thread pool: hand-over to idle threads, thread starts up to the cap,
// idle endings with the heap trim after a shrink, the guarded run of each job, and the joining
// stop.
#include "util/thread_pool.hpp"

#include <algorithm>
#include <exception>
#include <new>

#include "util/log.hpp"
#include "util/thread.hpp"

namespace qv {

ThreadPool::ThreadPool(ThreadPoolConfig config) : config_(std::move(config)) {}

ThreadPool::~ThreadPool() {
  stop();
}

void ThreadPool::reap_locked(std::vector<std::thread>& out) {
  if (ended_ == 0) return;
  take_ended_threads(workers_, out);
  ended_ = 0;
}

Status ThreadPool::run(Job job) {
  std::vector<std::thread> ended;
  Job refused;  // destroyed outside the lock
  Status status;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      refused = std::move(job);
      status = fail("thread pool stopped");
    } else {
      reap_locked(ended);
      if (!idle_.empty()) {
        WorkerIt worker = idle_.back();
        idle_.pop_back();
        worker->job = std::move(job);
        ++busy_;
        worker->wake.notify_one();
      } else if (live_ < config_.max_threads) {
        WorkerIt worker = workers_.emplace(workers_.end());
        worker->job = std::move(job);
        auto thread = spawn_named(config_.name, [this, worker] { work(worker); });
        if (thread) {
          worker->thread = std::move(*thread);
          ++live_;
          ++busy_;
        } else {
          refused = std::move(worker->job);
          workers_.erase(worker);
          status = std::unexpected(thread.error());
        }
      } else if (queued_.size() < config_.max_queued) {
        queued_.push_back(std::move(job));
      } else {
        refused = std::move(job);
        status = fail("every thread is busy");
      }
    }
  }
  for (auto& t : ended)
    if (t.joinable()) t.join();
  return status;
}

void ThreadPool::work(WorkerIt self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!self->job) {
      if (!queued_.empty()) {
        self->job = std::move(queued_.front());
        queued_.pop_front();
        ++busy_;
      } else {
        if (stopping_) break;
        try {
          idle_.push_back(self);
        } catch (const std::bad_alloc&) {
          break;  // no memory to wait as an idle thread: this one ends
        }
        self->wake.wait_for(lock, config_.idle_limit, [&] { return self->job || stopping_; });
        if (!self->job) {
          // Idle for the whole limit, or the pool stops: this thread ends.
          if (auto it = std::ranges::find(idle_, self); it != idle_.end()) idle_.erase(it);
          break;
        }
      }
    }
    Job job = std::move(self->job);
    self->job = nullptr;
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      log::get(config_.log_target)
          .error("{} thread: job failed: {}", config_.name, log::outside(e.what()));
    } catch (...) {
      log::get(config_.log_target).error("{} thread: job failed", config_.name);
    }
    job = nullptr;  // what the job holds is released before the thread counts as idle
    lock.lock();
    --busy_;
    // When work keeps the pool above its base, the memory of the last threads to end is given
    // back here, once no thread has ended for a while.
    if (trim_.job_finished(std::chrono::steady_clock::now())) {
      lock.unlock();
      trim_freed_heap();
      lock.lock();
    }
  }
  --live_;
  if (stopping_) {
    ++ended_;
    self->done = true;
    return;  // stop() joins every thread
  }
  // Once many threads have ended, the heap's freed memory goes back to the system; the trim
  // runs before this thread counts as done, so run() never waits for it.
  if (trim_.thread_ended(live_, 0)) {
    lock.unlock();
    trim_freed_heap();
    lock.lock();
    if (stopping_) {
      ++ended_;
      self->done = true;
      return;  // stop() joins every thread
    }
  }
  // Join the threads that ended before this one, so that a shrinking pool gives their stacks
  // back without waiting for the next job; taking them and counting as done under one hold of
  // the lock leaves at most one thread unjoined.
  std::vector<std::thread> ended;
  reap_locked(ended);
  ++ended_;
  self->done = true;
  lock.unlock();
  for (auto& t : ended)
    if (t.joinable()) t.join();
}

void ThreadPool::stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queued_);
    for (WorkerIt worker : idle_) worker->wake.notify_one();
  }
  dropped.clear();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (auto& worker : workers_)
      if (worker.thread.joinable()) threads.push_back(std::move(worker.thread));
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(mutex_);
  workers_.clear();
  idle_.clear();
  ended_ = 0;
}

std::size_t ThreadPool::threads() {
  std::lock_guard lock(mutex_);
  return live_;
}

std::size_t ThreadPool::heap_trims() {
  std::lock_guard lock(mutex_);
  return trim_.trims();
}

std::size_t ThreadPool::busy() {
  std::lock_guard lock(mutex_);
  return busy_;
}

}  // namespace qv
