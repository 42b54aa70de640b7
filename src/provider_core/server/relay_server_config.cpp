// Limit adjustment: in-flight requests must exceed sessions, connections must exceed both.
#include "provider_core/server/relay_server_config.hpp"

#include "util/log.hpp"
#include "util/saturating.hpp"

namespace qv::core {

// Raises the two upper limits in place, in-flight requests before connections, because the second
// check compares against a value that the first may just have raised. Limits already above their
// bound stay untouched.
void adjust_limits(RelayServerSettings& settings) {
  const std::uint64_t max_sessions = settings.max_sessions;
  std::uint64_t& max_inflight_requests = settings.max_inflight_requests;
  std::uint64_t& max_connections = settings.http.max_connections;
  if (max_inflight_requests <= max_sessions) {
    std::uint64_t raised = saturating_add(max_sessions, 16);
    log::server().warn("max_inflight_requests ({}) must exceed max_sessions ({}); using {}",
                       max_inflight_requests, max_sessions, raised);
    max_inflight_requests = raised;
  }
  // With 300 sessions, 256 in-flight requests and 310 connections, the first step gives 316, so
  // 310 fails here and becomes 380.
  if (max_connections <= max_inflight_requests) {
    std::uint64_t raised = saturating_add(max_inflight_requests, 64);
    log::server().warn("max_connections ({}) must exceed max_inflight_requests ({}); using {}",
                       max_connections, max_inflight_requests, raised);
    max_connections = raised;
  }
}

}  // namespace qv::core
