// A misbehaving NEAR JSON-RPC endpoint on 127.0.0.1: answers well (a given key list), answers
// garbage (a body that is not JSON, or bytes that are not HTTP), accepts and never answers, or
// closes each connection as soon as it is accepted. The behaviour can change at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.hpp"
#include "support/near_rpc_reply.hpp"

namespace qv::test {

class RpcStub {
 public:
  enum class Mode { Good, GarbageBody, GarbageBytes, Hang, CloseAtOnce };

  RpcStub();
  ~RpcStub();  // closes every held connection and joins the thread
  RpcStub(const RpcStub&) = delete;
  RpcStub& operator=(const RpcStub&) = delete;

  std::string url() const;
  void set_mode(Mode mode) { mode_ = mode; }
  // The JSON-RPC reply body of Good mode.
  void set_good_body(std::string body);
  int connections() const { return connections_.load(); }

 private:
  void run();
  void serve(int fd);
  LoopbackListener listener_{64};
  std::atomic<Mode> mode_{Mode::Good};
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::string good_body_;
  std::vector<int> held_;  // connections left hanging
  std::thread thread_;
};

}  // namespace qv::test
