// Test support: a TCP host on 127.0.0.1 serving one connection at a time: records what
// arrives, sends what the test says, notices when the peer ends the connection, and ends it
// with a reset (SO_LINGER 0, then close) on request.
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

class HostStub {
 public:
  HostStub();
  ~HostStub();
  HostStub(const HostStub&) = delete;
  HostStub& operator=(const HostStub&) = delete;

  std::string address() const { return listener_.address(); }
  bool wait_connected(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::string wait_received(std::size_t n,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void send(std::string_view bytes);
  // Abortive close: the peer sees ECONNRESET. Returns once the socket is closed.
  void reset();
  // True once the peer has ended the connection from its side.
  bool wait_peer_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  void run();
  LoopbackListener listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> reset_requested_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int conn_fd_ = -1;
  bool peer_closed_ = false;
  bool was_reset_ = false;
  std::string received_;
  std::thread thread_;
};

}  // namespace qv::test
