// The thread pool's placing of a job (an idle thread, a new thread up to the cap, the queue, or
// a refusal) and the logging of a job that failed.
#include "util/thread_pool.hpp"

#include <thread>
#include <vector>

#include "util/log.hpp"

namespace qv {

ThreadPool::ThreadPool(ThreadPoolConfig config)
    : PoolThreads(config.name, 0, config.idle_limit), config_(std::move(config)) {}

ThreadPool::~ThreadPool() {
  stop();
}

Status ThreadPool::run(Job job) {
  return submit(std::move(job), [this](Job& placed, std::vector<std::thread>& ended) -> Status {
    if (stopping_locked()) return fail("thread pool stopped");
    reap_locked(ended);
    if (hand_to_idle_locked(placed)) return {};
    if (threads_locked() < config_.max_threads) return start_thread_locked(placed);
    if (queued_locked() >= config_.max_queued) return fail("every thread is busy");
    queue_locked(std::move(placed));
    return {};
  });
}

void ThreadPool::job_failed(const std::exception* e) {
  if (e)
    log::get(config_.log_target)
        .error("{} thread: job failed: {}", config_.name, log::outside(e->what()));
  else
    log::get(config_.log_target).error("{} thread: job failed", config_.name);
}

}  // namespace qv
