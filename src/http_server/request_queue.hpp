// The first-in first-out queue between the connection workers and the consumer: parsed
// requests, accept errors and wake markers, under a mutex with a condition variable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "http_server/http_server.hpp"

namespace qv::http {

class RequestQueue {
 public:
  void push(QueueItem item);
  // Next item, waiting at most `limit`; nothing on timeout or wake marker.
  QueueItem pop(std::chrono::milliseconds limit);
  // Drops every queued item (their requests are released outside the lock).
  void clear();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<QueueItem> items_;
};

}  // namespace qv::http
