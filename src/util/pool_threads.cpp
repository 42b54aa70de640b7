// The pool threads' lifecycle: starting a thread, the hand-over to the most recently idle one,
// the loop that waits, runs jobs and ends idle threads above the base, the joining of ended
// threads with the heap trim after a shrink, and the joining stop.
#include "util/pool_threads.hpp"

#include <algorithm>
#include <new>

#include "util/thread.hpp"

namespace qv {

PoolThreads::PoolThreads(std::string name, std::size_t base, std::chrono::milliseconds idle_limit)
    : name_(std::move(name)), base_(base), idle_limit_(idle_limit) {}

PoolThreads::~PoolThreads() {
  stop();
}

void PoolThreads::join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void PoolThreads::reap_locked(std::vector<std::thread>& out) {
  if (ended_ == 0) return;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    out.push_back(std::move(it->thread));
    it = workers_.erase(it);
  }
  ended_ = 0;
}

bool PoolThreads::hand_to_idle_locked(Job& job) {
  if (idle_.empty()) return false;
  WorkerIt worker = idle_.back();
  idle_.pop_back();
  worker->job = std::move(job);
  ++busy_;
  worker->wake.notify_one();
  return true;
}

void PoolThreads::reserve_idle_locked() {
  idle_.reserve(workers_.size() + 1);
}

Status PoolThreads::launch_locked(Job& job) {
  WorkerIt worker = workers_.emplace(workers_.end());
  worker->job = std::move(job);
  auto thread = spawn_named(name_, [this, worker] { work(worker); });
  if (!thread) {
    job = std::move(worker->job);
    workers_.erase(worker);
    return std::unexpected(thread.error());
  }
  worker->thread = std::move(*thread);
  ++live_;
  return {};
}

Status PoolThreads::start_thread_locked(Job& job) {
  auto started = launch_locked(job);
  if (started) ++busy_;
  return started;
}

Status PoolThreads::start_idle_thread_locked() {
  Job none;
  return launch_locked(none);
}

void PoolThreads::run_job(Job& job) {
  try {
    job();
  } catch (const std::exception& e) {
    job_failed(&e);
  } catch (...) {
    job_failed(nullptr);
  }
  job = nullptr;  // what the job holds is released before the thread counts as idle
}

void PoolThreads::work(WorkerIt self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!self->job) {
      if (!waiting_.empty()) {
        self->job = std::move(waiting_.front());
        waiting_.pop_front();
        ++busy_;
      } else {
        if (stopping_) break;
        try {
          idle_.push_back(self);  // never allocates where the pool reserved the room
        } catch (const std::bad_alloc&) {
          break;  // no memory to wait as an idle thread: this one ends
        }
        // Idle for the whole limit: a thread above the base ends; one of the base waits on,
        // keeping its place among the idle ones.
        auto deadline = std::chrono::steady_clock::now() + idle_limit_;
        for (;;) {
          (void)self->wake.wait_until(lock, deadline, [&] { return self->job || stopping_; });
          if (self->job || stopping_ || live_ > base_) break;
          deadline = std::chrono::steady_clock::now() + idle_limit_;
        }
        if (!self->job) {
          // Idle for the limit above the base, or the pool stops: this thread ends.
          if (auto it = std::ranges::find(idle_, self); it != idle_.end()) idle_.erase(it);
          break;
        }
      }
    }
    Job job = std::move(self->job);
    self->job = nullptr;
    lock.unlock();
    run_job(job);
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
  finish(lock, self);
}

void PoolThreads::finish(std::unique_lock<std::mutex>& lock, WorkerIt self) {
  --live_;
  if (stopping_) {
    self->done = true;
    return;  // stop() joins every thread
  }
  // Once many threads have ended, the heap's freed memory goes back to the system; the trim
  // runs before this thread counts as done, so submit() never waits for it.
  if (trim_.thread_ended(live_, base_)) {
    lock.unlock();
    trim_freed_heap();
    lock.lock();
    if (stopping_) {
      self->done = true;
      return;  // stop() joins every thread
    }
  }
  // Join the threads that ended before this one (each is past its loop, so the wait is short),
  // so that a shrinking pool gives their stacks back without waiting for the next job; this one
  // is joined by the next thread to end, or by the next submit() or stop(). Taking them and
  // counting as done under one hold of the lock leaves at most one thread unjoined.
  std::vector<std::thread> ended;
  reap_locked(ended);
  ++ended_;
  self->done = true;
  lock.unlock();
  join_all(ended);
}

void PoolThreads::stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(waiting_);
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

std::size_t PoolThreads::threads() {
  std::lock_guard lock(mutex_);
  return live_;
}

std::size_t PoolThreads::busy() {
  std::lock_guard lock(mutex_);
  return busy_;
}

std::size_t PoolThreads::heap_trims() {
  std::lock_guard lock(mutex_);
  return trim_.trims();
}

}  // namespace qv
