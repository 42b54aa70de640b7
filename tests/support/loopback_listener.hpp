// Test support: a TCP socket listening on 127.0.0.1 with an ephemeral port. On its own it keeps
// a port busy (connections wait in its backlog); the upstream stand-ins accept from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qv::test {

class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 16);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Accepts one connection if one arrives within `wait`; -1 otherwise.
  int accept_within(std::chrono::milliseconds wait);

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace qv::test
