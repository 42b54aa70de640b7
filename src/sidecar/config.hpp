// The validated configuration of qv-sidecar and its construction from the parsed options.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "provider_core/server/relay_server_config.hpp"
#include "provider_core/types/config_types.hpp"
#include "sidecar/args.hpp"
#include "util/cidr.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/net.hpp"

namespace qv::sidecar {

// The longest /handle call --handler-timeout-secs may ask for (one day); larger values are
// capped with a warning.
inline constexpr std::uint64_t kMaxHandlerTimeoutSecs = 86400;

struct SidecarConfig {
  std::string account_id;
  std::vector<core::OpSpec> ops;
  std::string handler_url;
  core::KeySource key_source;
  std::optional<std::string> control_token;
  std::chrono::seconds handler_timeout{60};
  std::chrono::seconds key_poll_interval{60};
  std::chrono::seconds fetch_wait{10};
  std::chrono::seconds result_wait{30};
  std::chrono::seconds session_idle_limit{60};
  std::chrono::seconds key_stale_after{600};
  net::SocketAddress listen;
  net::SocketAddress control_listen;
  core::DialMap dial;
  std::uint64_t max_sessions = 64;
  std::uint64_t max_inflight_requests = 256;
  std::uint64_t max_connections = 512;
  std::uint64_t max_open_requests_per_ip = 8;
  std::uint64_t max_connections_per_ip = 32;
  unsigned ipv6_prefix_len = 64;
  bool trust_pending_builds = false;
  bool proxy_protocol = false;
  std::vector<net::Cidr> trusted_proxies;
  std::string session_id_prefix;                     // empty: none
  std::optional<net::SocketAddress> metrics_listen;  // the operator listener; off when absent
  log::Format log_format = log::Format::Text;
};

// Checks the options in a fixed order and builds the configuration; the first failing step's
// error is returned (key source, ops, listen, control listen, PROXY protocol, session id prefix,
// per-IP limits, dial map).
Result<SidecarConfig> build_config(const Args& args);

// The log line format named by --log-format ("text" or "json").
Result<log::Format> log_format_from(const Args& args);

// The Relay API server's configuration (limits as configured, not yet adjusted).
core::RelayServerConfig make_relay_server_config(const SidecarConfig& config);

}  // namespace qv::sidecar
