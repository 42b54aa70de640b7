// Test support: an upstream host on loopback that accepts connections one at a time, records
// what it receives, sends what a test tells it to, and closes (orderly) or resets on request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "support/loopback_listener.hpp"

namespace qv::test {

class FakeUpstream {
 public:
  FakeUpstream();
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  std::string address() const { return listener_.address(); }  // "127.0.0.1:PORT"
  bool wait_connected(std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // Waits until at least n bytes were received; returns what was received.
  std::string wait_received(std::size_t n,
                            std::chrono::milliseconds timeout = std::chrono::seconds(3));
  void send(std::string_view bytes);
  void close();  // orderly close of the accepted connection
  void reset();  // abortive close of both directions
  int connections() const { return connections_.load(); }

 private:
  void accept_loop();
  LoopbackListener listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int conn_fd_ = -1;
  std::string received_;
  std::thread thread_;
};

}  // namespace qv::test
