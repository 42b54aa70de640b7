// Configuration of the Relay API server, and the adjustment of its connection limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "provider_core/types/config_types.hpp"
#include "util/cidr.hpp"

namespace qv::core {

struct RelayServerConfig {
  std::string account_id;
  KeySource key_source;
  std::chrono::seconds fetch_wait{10};
  std::chrono::seconds result_wait{30};
  std::chrono::seconds session_idle_limit{60};
  std::chrono::seconds request_read_deadline{10};
  std::chrono::seconds key_poll_interval{60};
  std::chrono::seconds key_stale_after{600};
  std::chrono::seconds connect_timeout{5};
  DialMap dial;
  std::uint64_t max_sessions = 64;
  std::uint64_t max_inflight_requests = 256;
  std::uint64_t max_connections = 512;
  std::uint64_t max_open_requests_per_ip = 8;
  std::uint64_t max_connections_per_ip = 32;
  unsigned ipv6_prefix_len = 64;  // IPv6 clients count by network for per-address rules
  bool trust_pending_builds = false;
  std::string session_id_prefix;
  bool proxy_protocol = false;
  std::vector<net::Cidr> trusted_proxies;
};

// Raises max_inflight_requests above max_sessions (+16) and then max_connections above
// max_inflight_requests (+64), saturating, with a warning on qv_provider_core::server for each
// raise. Never an error.
void adjust_limits(std::uint64_t max_sessions, std::uint64_t& max_inflight_requests,
                   std::uint64_t& max_connections);
inline void adjust_limits(RelayServerConfig& config) {
  adjust_limits(config.max_sessions, config.max_inflight_requests, config.max_connections);
}

}  // namespace qv::core
