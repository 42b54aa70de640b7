// Request queue operations.
#include "http_server/request_queue.hpp"

namespace qv::http {

// Passes items to the consumer in arrival order; each push wakes one waiter, after unlocking, so
// that the waiter does not wake into a mutex still held here.
void RequestQueue::push(QueueItem item) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  ready_.notify_one();
}

QueueItem RequestQueue::pop(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_for(lock, limit, [&] { return !items_.empty(); })) return std::monostate{};
  QueueItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

void RequestQueue::clear() {
  // Declared outside the locked block, so that it outlives the lock.
  std::deque<QueueItem> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(items_);
  }
}

}  // namespace qv::http
