// Worker pool threads: the hand-over to the most recently idle worker, starting workers, ending
// idle ones above the core, joining, and the heap trim after a shrink.
#include "http_server/worker_pool.hpp"

#include <algorithm>
#include <exception>
#include <new>

#include "util/log.hpp"
#include "util/thread.hpp"

namespace qv::http {

WorkerPool::WorkerPool(std::size_t core_workers, std::chrono::milliseconds extra_idle)
    : core_workers_(core_workers), extra_idle_(extra_idle) {}

WorkerPool::~WorkerPool() {
  stop();
}

Status WorkerPool::start() {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < core_workers_; ++i) {
    auto s = spawn_locked(nullptr);
    if (!s) return s;
  }
  return {};
}

Status WorkerPool::spawn_locked(Job job) {
  WorkerIt worker;
  try {
    // Room for every worker among the idle ones, so that becoming idle never allocates.
    idle_.reserve(workers_.size() + 1);
    worker = workers_.emplace(workers_.end());
  } catch (const std::bad_alloc&) {
    if (job) jobs_.push_back(std::move(job));
    return fail("no memory for a connection worker");
  }
  worker->job = std::move(job);
  auto thread = spawn_named("qv-http-worker", [this, worker] { work(worker); });
  if (!thread) {
    // The job waits for a busy worker; the empty worker record goes.
    if (worker->job) jobs_.push_back(std::move(worker->job));
    workers_.erase(worker);
    return std::unexpected(thread.error());
  }
  worker->thread = std::move(*thread);
  ++live_;
  return {};
}

void WorkerPool::join_finished_locked(std::vector<std::thread>& out) {
  if (finished_ == 0) return;
  take_ended_threads(workers_, out);
  finished_ = 0;
}

Status WorkerPool::run(Job job) {
  std::vector<std::thread> ended;
  Job refused;  // destroyed outside the lock
  Status status;
  {
    std::lock_guard lock(mutex_);
    join_finished_locked(ended);
    if (stopping_) {
      refused = std::move(job);
      status = fail("worker pool stopped");
    } else if (!idle_.empty()) {
      // The most recently idle worker: the ones idle longest stay untouched and reach their
      // idle time.
      WorkerIt worker = idle_.back();
      idle_.pop_back();
      worker->job = std::move(job);
      worker->wake.notify_one();
    } else {
      // No idle worker: a new one takes the job (when none can start, the job waits for the
      // first busy one to be free).
      status = spawn_locked(std::move(job));
    }
  }
  for (auto& t : ended)
    if (t.joinable()) t.join();
  return status;
}

void WorkerPool::work(WorkerIt self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!self->job) {
      if (!jobs_.empty()) {
        self->job = std::move(jobs_.front());
        jobs_.pop_front();
      } else {
        if (stopping_) break;
        idle_.push_back(self);  // never allocates: spawn_locked reserved the room
        // Idle for the whole idle time: a worker above the core ends; a core worker waits on.
        // While it waits it keeps its place among the idle ones.
        auto deadline = std::chrono::steady_clock::now() + extra_idle_;
        for (;;) {
          (void)self->wake.wait_until(lock, deadline, [&] { return self->job || stopping_; });
          if (self->job || stopping_ || live_ > core_workers_) break;
          deadline = std::chrono::steady_clock::now() + extra_idle_;
        }
        if (!self->job) {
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
      // One connection fails (out of memory, say); the worker and the server go on. What the
      // job held (its connection slot) is released with it below.
      log::http().error("connection worker failed: {}", log::outside(e.what()));
    } catch (...) {
      log::http().error("connection worker failed");
    }
    job = nullptr;  // what the job holds is released before the worker counts as idle
    lock.lock();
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
    self->done = true;
    return;  // stop() joins every worker
  }
  // Once many workers have ended, the heap's freed memory goes back to the system; the trim
  // runs before this worker counts as done, so run() (on the accept thread) never waits for it.
  if (trim_.thread_ended(live_, core_workers_)) {
    lock.unlock();
    trim_freed_heap();
    lock.lock();
    if (stopping_) {
      self->done = true;
      return;  // stop() joins every worker
    }
  }
  // Join the workers that ended before this one (each is past its loop, so the wait is short);
  // this one is joined by the next worker to end, or by the next run() or stop(). Taking them
  // and counting as done under one hold of the lock leaves at most one worker unjoined.
  std::vector<std::thread> ended;
  join_finished_locked(ended);
  self->done = true;
  ++finished_;
  lock.unlock();
  for (auto& t : ended)
    if (t.joinable()) t.join();
}

void WorkerPool::stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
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
  finished_ = 0;
}

std::size_t WorkerPool::worker_count() {
  std::lock_guard lock(mutex_);
  return live_;
}

std::size_t WorkerPool::heap_trims() {
  std::lock_guard lock(mutex_);
  return trim_.trims();
}

}  // namespace qv::http
