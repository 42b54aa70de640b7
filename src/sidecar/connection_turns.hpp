// Answers a listener's requests off its loop thread, one request per connection at a time: each
// connection's requests run in the order they came, on one pooled thread at a time, so a client
// that stops reading holds only its own connection's thread (until its reply's deadline) and
// never delays another client's reply.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "http_server/http_server.hpp"
#include "util/thread_pool.hpp"

namespace qv::sidecar {

struct ConnectionTurnsSettings {
  std::string thread_name;   // the pooled threads' name
  std::size_t max_threads;   // at most one per connection the listener admits
  std::string failure_text;  // logged as "<failure_text>: <what>" when answering throws
};

class ConnectionTurns {
 public:
  // Answers one request (writes its reply); runs on a pooled thread.
  using Answer = std::function<void(http::Request&&)>;

  ConnectionTurns(ConnectionTurnsSettings settings, Answer answer);
  ConnectionTurns(const ConnectionTurns&) = delete;
  ConnectionTurns& operator=(const ConnectionTurns&) = delete;
  ~ConnectionTurns();  // stop()

  // Queues the request behind the earlier ones of its connection (the HTTP layer holds them
  // already; this only orders them), or starts a thread for it. A request that cannot be taken
  // (stopped, no thread) is dropped, which shuts its connection down.
  void submit(http::Request&& request);
  // Drops the waiting requests and joins the threads (a running reply ends at its deadline, or
  // at once when its connection has been closed). Safe to call twice.
  void stop();

 private:
  // Answers the connection's requests until none is left waiting.
  void run_turns(const std::string& key);

  const ConnectionTurnsSettings settings_;
  const Answer answer_;
  std::mutex mutex_;
  // A connection with a thread on its requests, and the requests waiting behind the running one.
  std::map<std::string, std::deque<http::Request>> waiting_;
  bool stopping_ = false;
  ThreadPool pool_;
};

}  // namespace qv::sidecar
