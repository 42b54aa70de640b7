// One request per connection at a time, on pooled threads.
#include "sidecar/connection_turns.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "util/log.hpp"

namespace qv::sidecar {

ConnectionTurns::ConnectionTurns(ConnectionTurnsSettings settings, Answer answer)
    : settings_(std::move(settings)),
      answer_(std::move(answer)),
      pool_(ThreadPoolConfig{.name = settings_.thread_name,
                             .max_threads = settings_.max_threads,
                             .log_target = std::string(log::kSidecarTarget)}) {}

ConnectionTurns::~ConnectionTurns() {
  stop();
}

void ConnectionTurns::submit(http::Request&& request) {
  // The client's address and port name its connection while the connection is open.
  const auto& remote = request.remote_address();
  // Requests without a remote address all share the empty key and so run one after another.
  std::string key = remote ? remote->to_string() : std::string();
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      request.shutdown_connection();
      return;
    }
    auto it = waiting_.find(key);
    // An entry in waiting_, even with an empty queue, means that a thread has been claimed for
    // this connection. Joining its queue keeps the order and avoids a second thread.
    if (it != waiting_.end()) {
      it->second.push_back(std::move(request));
      return;
    }
    waiting_.emplace(key, std::deque<http::Request>{}).first->second.push_back(std::move(request));
  }
  auto started = pool_.run([this, key] { run_turns(key); });
  if (!started) {
    log::sidecar().error("{}: {}", settings_.failure_text, started.error().message());
    // Declared before the lock so that it is destroyed after the unlock: the requests then shut
    // their connections down without holding the mutex.
    std::deque<http::Request> dropped;
    std::lock_guard lock(mutex_);
    if (auto it = waiting_.find(key); it != waiting_.end()) {
      dropped = std::move(it->second);
      waiting_.erase(it);
    }
  }
}

void ConnectionTurns::run_turns(const std::string& key) {
  for (;;) {
    std::optional<http::Request> next;
    {
      std::lock_guard lock(mutex_);
      auto it = waiting_.find(key);
      if (it == waiting_.end()) return;
      // The empty check and the erase share one lock. Otherwise submit() could queue a request
      // behind a thread that is already leaving, and nobody would answer it.
      if (it->second.empty()) {
        waiting_.erase(it);
        return;
      }
      next.emplace(std::move(it->second.front()));
      it->second.pop_front();
    }
    // An exception ends only this request; the loop goes on, so the connection's later requests
    // still get their turn.
    try {
      answer_(std::move(*next));
    } catch (const std::exception& e) {
      log::sidecar().error("{}: {}", settings_.failure_text, log::outside(e.what()));
    } catch (...) {
      log::sidecar().error("{}: unknown error", settings_.failure_text);
    }
  }
}

void ConnectionTurns::stop() {
  std::map<std::string, std::deque<http::Request>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // The running requests are out of their queues; an empty queue ends its thread's loop.
    for (auto& [key, queue] : waiting_) {
      dropped[key] = std::move(queue);
      queue.clear();
    }
  }
  // Released outside the lock and before the join, since run_turns() needs the mutex to see its
  // empty queue and finish.
  dropped.clear();
  pool_.stop();
}

}  // namespace qv::sidecar
