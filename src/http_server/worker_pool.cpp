// The connection worker pool's part: the core workers' start, placing a connection (the most
// recently idle worker, else a new one, else the queue), and the logging of a failed connection.
#include "http_server/worker_pool.hpp"

#include <new>
#include <thread>
#include <vector>

#include "util/log.hpp"

namespace qv::http {

WorkerPool::WorkerPool(std::size_t core_workers, std::chrono::milliseconds extra_idle)
    : PoolThreads("qv-http-worker", core_workers, extra_idle) {}

WorkerPool::~WorkerPool() {
  stop();
}

Status WorkerPool::start() {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < base_threads(); ++i) {
    auto s = spawn_locked(nullptr);
    if (!s) return s;
  }
  return {};
}

Status WorkerPool::spawn_locked(Job job) {
  Status started;
  try {
    // Room for every worker among the idle ones, so that becoming idle never allocates.
    reserve_idle_locked();
    started = job ? start_thread_locked(job) : start_idle_thread_locked();
  } catch (const std::bad_alloc&) {
    if (job) queue_locked(std::move(job));
    return fail("no memory for a connection worker");
  }
  // No thread could start: the job waits for a busy worker.
  if (!started && job) queue_locked(std::move(job));
  return started;
}

Status WorkerPool::run(Job job) {
  return submit(std::move(job), [this](Job& placed, std::vector<std::thread>& ended) -> Status {
    reap_locked(ended);
    if (stopping_locked()) return fail("worker pool stopped");
    if (hand_to_idle_locked(placed)) return {};
    // No idle worker: a new one takes the job (when none can start, the job waits for the
    // first busy one to be free).
    return spawn_locked(std::move(placed));
  });
}

void WorkerPool::job_failed(const std::exception* e) {
  // One connection fails (out of memory, say); the worker and the server go on. What the job
  // held (its connection slot) is released after this.
  if (e)
    log::http().error("connection worker failed: {}", log::outside(e->what()));
  else
    log::http().error("connection worker failed");
}

}  // namespace qv::http
