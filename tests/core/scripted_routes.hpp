// A route function for the request-thread and reply tests, chosen by the request's path:
// "/slow" waits at a gate the test opens, "/shut" waits at that gate, shuts its connection down
// and then waits at a second gate, "/throw" throws, "/big" answers 16 MiB, anything else
// answers "fast" at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "provider_core/admission/request_loop.hpp"

namespace qv::test {

// The gate the waiting routes stop at, and how many of them run now.
class RouteGate {
 public:
  void open();
  void close();
  // Called by a route: waits until the gate opens.
  void pass();
  // Waits until `n` routes have reached the gate (at most 10 s); false otherwise.
  bool wait_waiting(std::size_t n);
  std::atomic<int> running{0};  // routes of any kind that have not returned yet

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::size_t waiting_ = 0;
};

RouteGate& route_gate();
RouteGate& second_gate();

inline constexpr std::size_t kBigBodyBytes = 16 << 20;

core::RouteResult scripted_route(core::RelayServerState& state, http::Request& request);

}  // namespace qv::test
