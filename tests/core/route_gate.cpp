// The gate: opening, closing and the bounded waits at it.
#include "core/route_gate.hpp"

#include <chrono>

namespace qv::test {

using namespace std::chrono_literals;

void RouteGate::open() {
  {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

void RouteGate::close() {
  std::lock_guard lock(mu_);
  open_ = false;
}

void RouteGate::pass() {
  std::unique_lock lock(mu_);
  ++waiting_;
  cv_.notify_all();
  // Bounded, so that a failing test cannot hang the binary.
  cv_.wait_for(lock, 60s, [&] { return open_; });
  --waiting_;
}

bool RouteGate::wait_waiting(std::size_t n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
}

}  // namespace qv::test
