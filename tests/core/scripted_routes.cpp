// The scripted route and its gate.
#include "core/scripted_routes.hpp"

#include <stdexcept>
#include <string>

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

RouteGate& route_gate() {
  static RouteGate gate;
  return gate;
}

RouteGate& second_gate() {
  static RouteGate gate;
  return gate;
}

core::RouteResult scripted_route(core::RelayServerState&, http::Request& request) {
  RouteGate& gate = route_gate();
  ++gate.running;
  struct Done {
    RouteGate& gate;
    ~Done() { --gate.running; }
  } done{gate};
  const std::string& path = request.target();
  if (path == "/slow") {
    gate.pass();
    return core::bytes_reply("slow", false);
  }
  if (path == "/shut") {
    gate.pass();
    request.shutdown_connection();
    second_gate().pass();
    return core::bytes_reply("shut", false);
  }
  if (path == "/throw") throw std::runtime_error("injected route fault");
  if (path == "/big") return core::bytes_reply(std::string(kBigBodyBytes, 'b'), false);
  return core::bytes_reply("fast", false);
}

}  // namespace qv::test
