// Worker pool threads: waiting for connections, ending idle extra workers, joining.
#include "http_server/worker_pool.hpp"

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
    auto s = spawn_locked(true);
    if (!s) return s;
  }
  return {};
}

Status WorkerPool::spawn_locked(bool core) {
  std::uint64_t id = next_id_++;
  auto thread = spawn_named("qv-http-worker", [this, id, core] { work(id, core); });
  if (!thread) return std::unexpected(thread.error());
  workers_.emplace(id, std::move(*thread));
  return {};
}

void WorkerPool::join_finished_locked(std::vector<std::thread>& out) {
  for (auto id : finished_) {
    auto it = workers_.find(id);
    if (it == workers_.end()) continue;
    out.push_back(std::move(it->second));
    workers_.erase(it);
  }
  finished_.clear();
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
    } else {
      jobs_.push_back(std::move(job));
      // A job waits only when no worker can start: the busy ones take it when they are free.
      if (jobs_.size() > waiting_) status = spawn_locked(false);
    }
  }
  work_ready_.notify_one();
  for (auto& t : ended) t.join();
  return status;
}

void WorkerPool::work(std::uint64_t id, bool core) {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++waiting_;
    bool have_job;
    if (core) {
      work_ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      have_job = !stopping_ && !jobs_.empty();
    } else {
      have_job =
          work_ready_.wait_for(lock, extra_idle_, [&] { return stopping_ || !jobs_.empty(); });
      have_job = have_job && !stopping_ && !jobs_.empty();
    }
    --waiting_;
    if (!have_job) break;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      // One connection fails (out of memory, say); the worker and the server go on. What the
      // job held (its connection slot) is released with it below.
      log::http().error("connection worker failed: {}", e.what());
    }
    job = nullptr;
    lock.lock();
  }
  if (stopping_) return;  // stop() joins every worker
  // Join the workers that ended before this one (each is past its loop, so the wait is short);
  // this one is joined by the next worker to end, or by the next run() or stop().
  std::vector<std::thread> ended;
  join_finished_locked(ended);
  finished_.push_back(id);
  lock.unlock();
  for (auto& t : ended) t.join();
}

void WorkerPool::stop() {
  std::deque<Job> dropped;
  std::map<std::uint64_t, std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  work_ready_.notify_all();
  dropped.clear();
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
    finished_.clear();
  }
  for (auto& [id, t] : workers)
    if (t.joinable()) t.join();
}

std::size_t WorkerPool::worker_count() {
  std::lock_guard lock(mutex_);
  return workers_.size() - finished_.size();
}

}  // namespace qv::http
